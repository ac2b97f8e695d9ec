// Log folder: LogDir levels, folder creation and the names of the three kinds of file.
#include "store_test_util.h"

using namespace storetest;

TEST(LogFolder, LevelsFromLogDir) {
    const std::u16string longLevel(40, u'x');
    struct Case {
        std::u16string logDir;   // u"<absent>" for no value
        const char* maker;
        const char* product;
    } cases[] = {
        {u"<absent>", "QEV", "KIVOViewer"},
        {u"", "QEV", "KIVOViewer"},
        {u"A\\B", "A", "B"},
        {u"A\\B\\C", "A", "B"},   // after a second separator: ignored
        {u"A", "A", ""},
        {u"A\\", "A", ""},
        {u"..\\B", "QEV", "KIVOViewer"},
        {u"A\\..", "QEV", "KIVOViewer"},
        {longLevel + u"\\B", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", "B"},   // cut to 31
        // Levels that would leave the data folder fall back to the defaults as well.
        {u".\\B", "QEV", "KIVOViewer"},
        {u"A\\.", "QEV", "KIVOViewer"},
        {u"\\B", "QEV", "KIVOViewer"},
        {u"../../etc\\B", "QEV", "KIVOViewer"},
        {u"A\\x/../../..", "QEV", "KIVOViewer"},
        {u"/etc\\B", "QEV", "KIVOViewer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(U8(c.logDir));
        TempRoot root;
        if (c.logDir != u"<absent>") SetRegSz(REGKEY_KIVOLOG, REGENTRY_LOGDIR, c.logDir);
        CKivoLog log;
        ASSERT_EQ(0u, log.DetermineLogFolder(KIVOLOG_MODE_READER));
        EXPECT_EQ(c.maker, U8(log.m_szMakerDir));
        EXPECT_EQ(c.product, U8(log.m_szProductDir));
        // The reader's folder ends in a separator; nothing is created.
        EXPECT_EQ(root.path() + "/var/lib\\" + c.maker + "\\" + c.product + "\\", U8(log.m_szLogDir));
        EXPECT_FALSE(std::filesystem::exists(root.path() + "/var/lib/" + c.maker));
    }
}

TEST(LogFolder, WriterCreatesTheFolderReadableByEveryone) {
    TempRoot root;
    SetRegSz(REGKEY_KIVOLOG, REGENTRY_LOGDIR, u"Maker\\Product");
    CKivoLog log;
    ASSERT_EQ(0u, log.DetermineLogFolder(KIVOLOG_MODE_WRITER));
    EXPECT_EQ("", U8(log.m_szLogDir));   // the writer's folder is set by CreateLogDir
    const mode_t old = ::umask(077);
    DWORD ret = log.CreateLogDir();
    ::umask(old);
    ASSERT_EQ(0u, ret);
    EXPECT_EQ(root.path() + "/var/lib\\Maker\\Product", U8(log.m_szLogDir));
    for (const char* sub : {"/var/lib/Maker", "/var/lib/Maker/Product"}) {
        struct stat st;
        ASSERT_EQ(0, ::stat((root.path() + sub).c_str(), &st)) << sub;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(0755u, st.st_mode & 0777) << sub;
    }
    EXPECT_EQ(0u, log.CreateLogDir());   // existing folders are no error
    EXPECT_EQ(ERROR_INVALID_PARAMETER, log.DetermineLogFolder(3));
}

TEST(LogFolder, FileNamesOfTheThreeKinds) {
    TempRoot root;
    CKivoLog log;
    ASSERT_EQ(0u, log.DetermineLogFolder(KIVOLOG_MODE_WRITER));
    ASSERT_EQ(0u, log.CreateLogDir());
    const std::string dir = root.path() + "/var/lib\\QEV\\KIVOViewer";
    const SYSTEMTIME day = T(2011, 7, 6, 13, 45);
    WCHAR path[KIVOLOG_MAX_PATH];

    ASSERT_TRUE(log.GetLogFullPath(LOGFILE_RAW, &day, path, KIVOLOG_MAX_PATH, FALSE));
    EXPECT_EQ(dir + "\\KIVOLogRaw20110706.csv", U8(path));
    ASSERT_TRUE(log.GetLogFullPath(LOGFILE_YEARLY, &day, path, KIVOLOG_MAX_PATH, FALSE));
    EXPECT_EQ(dir + "\\KivoLogYearly2011.csv", U8(path));

    ASSERT_TRUE(log.GetLogFullPath(LOGFILE_DAILY, &day, path, KIVOLOG_MAX_PATH, FALSE));
    EXPECT_EQ(dir + "\\2011\\KivoLogDaily20110706.csv", U8(path));
    EXPECT_FALSE(std::filesystem::exists(root.LogDir() + "/2011"));
    ASSERT_TRUE(log.GetLogFullPath(LOGFILE_DAILY, &day, path, KIVOLOG_MAX_PATH, TRUE));
    EXPECT_TRUE(std::filesystem::is_directory(root.LogDir() + "/2011"));

    EXPECT_FALSE(log.GetLogFullPath(4, &day, path, KIVOLOG_MAX_PATH, FALSE));
    EXPECT_FALSE(log.GetLogFullPath(LOGFILE_RAW, &day, path, 0, FALSE));
    EXPECT_FALSE(log.GetLogFullPath(LOGFILE_RAW, nullptr, path, KIVOLOG_MAX_PATH, FALSE));
    EXPECT_FALSE(log.GetLogFullPath(LOGFILE_RAW, &day, nullptr, KIVOLOG_MAX_PATH, FALSE));
    EXPECT_FALSE(log.GetLogFullPath(LOGFILE_RAW, &day, path, 20, FALSE));   // a cut name is no name

    // A year "folder" that is a file and cannot be created.
    WriteBytes(root.LogDir() + "/2012", "x");
    const SYSTEMTIME next = T(2012, 1, 1);
    EXPECT_FALSE(log.GetLogFullPath(LOGFILE_DAILY, &next, path, KIVOLOG_MAX_PATH, TRUE));
}
