// The CSV file layer: opening, line reading, loading into tables, cells, the last line's time, and undoing
// a write that failed part-way.
#include <deque>

#include "fault_files.h"
#include "store_test_util.h"

using namespace storetest;
using kivo::platform::ToUtf16;

namespace {

// Each test gets its own temporary root and its own CCSVOperator, so no file or loaded table
// carries over from one test to the next.
class CsvTest : public ::testing::Test {
protected:
    // Returns a wide path under the temporary root. The string is kept in paths_, so the returned
    // pointer stays valid for as long as the fixture exists.
    LPCWSTR Path(const char* name) {
        paths_.push_back(ToUtf16(root_.path() + "/" + name));
        return paths_.back().c_str();
    }
    // The same path as a narrow string, for the helpers that read and write raw bytes.
    std::string Native(const char* name) { return root_.path() + "/" + name; }
    // "<null>" marks a line or column the table does not have, so a test can tell a missing cell
    // from an empty one.
    std::string Cell(DWORD line, DWORD col, DWORD table = CCSVOperator::TABLE_MAIN) {
        auto s = csv_.GetString(line, col, table);
        return s ? U8(s.get()) : "<null>";
    }

    TempRoot root_;
    CCSVOperator csv_;
    // A deque leaves existing elements in place when push_back adds one, so pointers that Path
    // handed out earlier stay valid.
    std::deque<std::u16string> paths_;
};

}  // namespace

TEST_F(CsvTest, OpensForReadingOnlyFilesWithContentAndCreatesWithAByteOrderMark) {
    DWORD err = 0;
    ULONGLONG size = 99;
    EXPECT_FALSE(csv_.OpenFile(Path("missing.csv"), FALSE, &err, &size));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, err);
    // A file that holds only the byte order mark counts as having no content and opens like a
    // missing file.
    WriteBytes(Native("bom.csv"), "\xFF\xFE");
    EXPECT_FALSE(csv_.OpenFile(Path("bom.csv"), FALSE, &err, &size));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, err);

    auto f = csv_.OpenFile(Path("new.csv"), TRUE, &err, &size);
    ASSERT_TRUE(f);
    EXPECT_EQ(0u, err);
    // 2 bytes: the UTF-16LE byte order mark written on creation.
    EXPECT_EQ(2u, size);
    EXPECT_EQ(0u, csv_.AppendText(f.get(), u"x,1\r\n"));
    f.reset();
    EXPECT_EQ("\xFF\xFE" + Utf16Le(u"x,1\r\n"), ReadBytes(Native("new.csv")));
    f = csv_.OpenFile(Path("new.csv"), FALSE, &err, &size);
    ASSERT_TRUE(f);
    // 12 = 2 bytes of mark + 5 characters of "x,1\r\n" at two bytes each.
    EXPECT_EQ(12u, size);
    f.reset();
    f = csv_.OpenFile(Path("new.csv"), TRUE, &err, &size);   // no second mark
    f.reset();
    EXPECT_EQ(12u, ReadBytes(Native("new.csv")).size());
}

// Every test here that calls LoadFile or ReadLastLineTime initializes the file mutex first.
TEST_F(CsvTest, LoadsLinesIntoCellsAndCutsLongLines) {
    ASSERT_EQ(0u, csv_.FileMutex().Initialize(KIVOLOG_FILE_MUTEX, KIVOLOG_FILE_MUTEX_TIMEOUT));
    const std::string longLine(1500, 'x');
    WriteStoreFile(Native("t.csv"), {"a,b,,c", "\"Power saver\",123,\"\",18446744073709551615", longLine, "tail,7"});

    // The second argument is the 1-based first line to load: 1 takes all four lines, while 4
    // (further down) takes only "tail,7".
    ASSERT_EQ(0u, csv_.LoadFile(Path("t.csv"), 1, CCSVOperator::TABLE_MAIN, nullptr));
    ASSERT_EQ(4u, csv_.Table(CCSVOperator::TABLE_MAIN).LineCount());
    EXPECT_EQ("c", Cell(1, 3));   // consecutive commas separate once
    // "a,b,,c" yields only three cells, so column 4 is missing.
    EXPECT_EQ("<null>", Cell(1, 4));
    EXPECT_EQ("Power saver", Cell(2, 1));
    EXPECT_EQ("123", Cell(2, 2));
    // A quoted empty field is an empty cell, unlike the empty field between two commas, which is
    // no cell at all.
    EXPECT_EQ("", Cell(2, 3));
    EXPECT_EQ(std::string(1023, 'x'), Cell(3, 1));   // cut to 1023 characters, the rest skipped
    EXPECT_EQ("7", Cell(4, 2));                      // no CR in the last cell
    EXPECT_EQ("<null>", Cell(5, 1));
    DWORD v = 5;
    EXPECT_TRUE(csv_.GetDWORD(2, 2, &v));
    EXPECT_EQ(123u, v);
    // GetDWORD succeeds whenever the cell exists; a cell without digits reads as 0. Only a missing
    // column makes it fail.
    EXPECT_TRUE(csv_.GetDWORD(1, 1, &v));   // no digits
    EXPECT_EQ(0u, v);
    EXPECT_FALSE(csv_.GetDWORD(1, 9, &v));
    ULONGLONG u = 0;
    // 18446744073709551615 is 2^64 - 1; the full range is parsed.
    EXPECT_TRUE(csv_.GetULONGLONG(2, 4, &u));
    EXPECT_EQ(18446744073709551615ull, u);

    ASSERT_EQ(0u, csv_.LoadFile(Path("t.csv"), 4, CCSVOperator::TABLE_SUB, nullptr));
    ASSERT_EQ(1u, csv_.Table(CCSVOperator::TABLE_SUB).LineCount());
    EXPECT_EQ("tail", Cell(1, 1, CCSVOperator::TABLE_SUB));
    EXPECT_EQ(4u, csv_.Table(CCSVOperator::TABLE_MAIN).LineCount());   // the other table untouched

    // Fewer lines than asked for.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, csv_.LoadFile(Path("t.csv"), 5, CCSVOperator::TABLE_SUB, nullptr));
    // A load that fails leaves its target table empty, not holding its earlier lines.
    EXPECT_EQ(0u, csv_.Table(CCSVOperator::TABLE_SUB).LineCount());
    EXPECT_EQ(ERROR_INVALID_PARAMETER, csv_.LoadFile(Path("t.csv"), 9, CCSVOperator::TABLE_SUB, nullptr));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, csv_.LoadFile(Path("missing.csv"), 1, CCSVOperator::TABLE_SUB, nullptr));

    // A last line without its LF is not a line.
    WriteBytes(Native("torn.csv"), "\xFF\xFE" + Utf16Le(u"a\r\nb\r\nc"));
    // "a\r\nb\r\nc": only the two lines that end in LF are loaded, and the trailing "c" is
    // dropped.
    ASSERT_EQ(0u, csv_.LoadFile(Path("torn.csv"), 1, CCSVOperator::TABLE_MAIN, nullptr));
    EXPECT_EQ(2u, csv_.Table(CCSVOperator::TABLE_MAIN).LineCount());
    EXPECT_EQ(ERROR_MORE_DATA, csv_.LoadFile(Path("torn.csv"), 3, CCSVOperator::TABLE_MAIN, nullptr));
}

TEST_F(CsvTest, SeekByLineArguments) {
    WriteStoreFile(Native("s.csv"), {"ab"});
    DWORD err;
    ULONGLONG size;
    auto f = csv_.OpenFile(Path("s.csv"), FALSE, &err, &size);
    ASSERT_TRUE(f);
    CCSVReader reader(f.get(), size);
    WCHAR buf[8];
    // pos is a byte offset; 2 starts the read just past the byte order mark.
    ULONGLONG pos = 2;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, csv_.SeekCSVByLine(reader, nullptr, sizeof buf, &pos));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, csv_.SeekCSVByLine(reader, buf, sizeof buf, nullptr));
    // A buffer too small for the line gives 110.
    EXPECT_EQ(110u, csv_.SeekCSVByLine(reader, buf, 1, &pos));
    ASSERT_EQ(0u, csv_.SeekCSVByLine(reader, buf, sizeof buf, &pos));
    EXPECT_EQ(u"ab\r", std::u16string(buf));   // the CR stays, the LF ends the line
    // 10 = 2 bytes of mark + "ab\r\n" at 4 characters of two bytes each.
    EXPECT_EQ(10u, pos);
    EXPECT_EQ(ERROR_MORE_DATA, csv_.SeekCSVByLine(reader, buf, sizeof buf, &pos));   // at the end: no line
}

TEST_F(CsvTest, ReadsTheTimeOfTheLastCompleteLine) {
    ASSERT_EQ(0u, csv_.FileMutex().Initialize(KIVOLOG_FILE_MUTEX, KIVOLOG_FILE_MUTEX_TIMEOUT));
    std::vector<std::string> lines;
    for (int i = 0; i < 60; ++i) {   // well beyond the 2048 bytes looked at
        char buf[80];
        // Hours run from 0 to 29, past a real day. The result below shows the time is taken back
        // as text and never parsed.
        std::snprintf(buf, sizeof buf, "2011/07/06,%02d:%02d:00.000,1,2,3,\"plan\",4", i / 2, (i % 2) * 30);
        lines.push_back(buf);
    }
    WriteStoreFile(Native("d.csv"), lines);
    WCHAR text[KIVOLOG_TIMETEXT_LEN];
    ASSERT_EQ(0u, csv_.ReadLastLineTime(Path("d.csv"), text, KIVOLOG_TIMETEXT_LEN, nullptr));
    // The last line is i = 59: 59 / 2 = 29 hours and (59 % 2) * 30 = 30 minutes.
    EXPECT_EQ("2011/07/06,29:30:00.000", U8(text));

    // The last line lacks its LF, so the time comes from the complete line before it.
    WriteBytes(Native("partial.csv"), "\xFF\xFE" + Utf16Le(u"2011/07/06,10:00:00.000,1\r\n2011/07/06,10:3"));
    ASSERT_EQ(0u, csv_.ReadLastLineTime(Path("partial.csv"), text, KIVOLOG_TIMETEXT_LEN, nullptr));
    EXPECT_EQ("2011/07/06,10:00:00.000", U8(text));

    WriteStoreFile(Native("one.csv"), {"2011/07/06,10:30:00.000,1"});
    // A count of 11 leaves room for 10 characters plus the terminator, so only the date fits.
    ASSERT_EQ(0u, csv_.ReadLastLineTime(Path("one.csv"), text, 11, nullptr));
    EXPECT_EQ("2011/07/06", U8(text));   // count - 1 characters

    WriteBytes(Native("nolf.csv"), "\xFF\xFE" + Utf16Le(u"2011/07/06,10:00:00.000"));
    // A file whose only line lacks its LF has no complete line, and the call reports it just like
    // a missing file.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, csv_.ReadLastLineTime(Path("nolf.csv"), text, KIVOLOG_TIMETEXT_LEN, nullptr));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, csv_.ReadLastLineTime(Path("missing.csv"), text, KIVOLOG_TIMETEXT_LEN, nullptr));
}

TEST_F(CsvTest, AWriteThatFailsPartWayLeavesTheFileAsItWas) {
    FaultyFiles faults;
    // match is empty, so appends to every file count. Append 1 writes the mark and append 2, the
    // first line, fails part-way with ERROR_DISK_FULL (112).
    faults.failAppend = [](int n) { return n == 2; };
    kivo::platform::ScopedFiles scoped(&faults);
    DWORD err;
    auto f = csv_.OpenFile(Path("w.csv"), TRUE, &err, nullptr);   // append 1: the mark
    ASSERT_TRUE(f);
    EXPECT_EQ(112u, csv_.AppendText(f.get(), u"first line\r\n"));
    EXPECT_EQ(0u, csv_.AppendText(f.get(), u"second\r\n"));
    f.reset();
    // The half-written first line was taken back out, so the file holds the mark and the second
    // line only.
    EXPECT_EQ("\xFF\xFE" + Utf16Le(u"second\r\n"), ReadBytes(Native("w.csv")));

    // A mark that could not be written whole is not left behind either.
    faults.appends = 0;
    // Here the mark itself fails. OpenFile then returns no file, and nothing of the half-written
    // mark remains.
    faults.failAppend = [](int n) { return n == 1; };
    EXPECT_FALSE(csv_.OpenFile(Path("w2.csv"), TRUE, &err, nullptr));
    EXPECT_EQ(112u, err);
    EXPECT_EQ("", ReadBytes(Native("w2.csv")));
}

namespace {

// Cells as runs of characters other than comma, CR and LF: the plain definition the table must match.
std::vector<std::u16string> PlainCells(const std::u16string& line) {
    // A reference splitter: runs of the separators produce no empty cells, and quotes are kept as
    // ordinary characters.
    std::vector<std::u16string> cells;
    std::u16string cell;
    for (char16_t c : line) {
        if (c == u',' || c == u'\r' || c == u'\n') {
            if (!cell.empty()) cells.push_back(cell);
            cell.clear();
        } else {
            cell += c;
        }
    }
    // The last run has no separator after it and is added here.
    if (!cell.empty()) cells.push_back(cell);
    return cells;
}

}  // namespace

// The splitter takes several characters at a time: lines of every length around its block sizes, with
// separators at every position and in runs, and characters close to the separators' codes.
TEST(CsvTable, SplitsLinesIntoTheSameCellsAsThePlainDefinition) {
    // 0x2C00 and 0x0A0D each contain a byte equal to the comma, CR or LF codes. A splitter that
    // compares single bytes instead of whole characters would cut them.
    const char16_t alphabet[] = {u'a', u',', u'\r', u'\n', u'"', u' ', u'+', u'-', u'\x2C00', u'\x0A0D', u'9'};
    uint32_t seed = 12345;
    // A fixed-seed linear congruential generator returning 15 bits, so every run builds the same
    // lines.
    auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
    CCSVTable table;
    std::vector<std::u16string> lines;
    // Lengths 0 to 70 with 12 variants each give 852 lines.
    for (size_t length = 0; length <= 70; ++length) {
        for (int variant = 0; variant < 12; ++variant) {
            std::u16string line;
            // Variants 0 to 3 draw only from 'a' and ',' to get dense runs of commas; the others
            // draw from the whole alphabet.
            for (size_t i = 0; i < length; ++i) line += alphabet[next() % (variant < 4 ? 2 : std::size(alphabet))];
            lines.push_back(line);
            table.Append(line);
        }
    }
    ASSERT_EQ(lines.size(), table.LineCount());
    for (size_t k = 0; k < lines.size(); ++k) {
        CCSVLine line;
        ASSERT_TRUE(table.Line(DWORD(k + 1), &line));
        std::vector<std::u16string> cells;
        std::u16string_view cell;
        // Cells are read until Cell fails, so the number of cells is compared as well as their
        // contents.
        for (DWORD col = 1; line.Cell(col, &cell); ++col) cells.emplace_back(cell);
        EXPECT_EQ(PlainCells(lines[k]), cells) << "line " << k + 1 << " of length " << lines[k].size();
        // Text returns the line unchanged, separators included.
        EXPECT_EQ(lines[k], std::u16string(line.Text()));
    }
}
