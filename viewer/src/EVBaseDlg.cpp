// Base dialog, pipe connection and help.
#include "EVBaseDlg.h"

#include <QFileInfo>
#include <QKeyEvent>
#include <QMessageBox>
#include <QFontDatabase>
#include <QProcess>
#include <QUrl>

#include <climits>
#include <cstring>

#include "Bitmaps.h"
#include "Resource.h"
#include "StringTable.h"
#include "kivo/PipeCommand.h"
#include "kivo/TraceLog.h"
#include "kivo/WinVer.h"
#include "kivo/platform/clock.h"
#include "kivo/platform/process.h"
#include "kivo/platform/text.h"

ViewerHost ViewerHost::FromProcess() {
    ViewerHost host;
    const std::string path = kivo::platform::CurrentProgramFile();
    if (!path.empty()) host.moduleFile = QString::fromLocal8Bit(path.data(), qsizetype(path.size()));
    return host;
}

// The face comes from the IDS_FONT_FACE string resource. When that string is empty (missing or
// blank), the family of the platform's general system font is used instead. The chosen face is
// traced either way.
QString GetFontFaceName() {
    QString face = ResString(IDS_FONT_FACE);
    if (face.isEmpty()) {
        KIVO_TRACE(0, u"LoadString() is failed. code=%d", 0);
        face = QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
    }
    KIVO_TRACE(1, u"strFontFace:%s", reinterpret_cast<const char16_t*>(face.utf16()));
    return face;
}

// ---- CEVBaseDlg ----

CEVBaseDlg::CEVBaseDlg(UINT nIDTemplate, QWidget* parent, ViewerHost host)
    : CEVDialog(nIDTemplate, parent), m_hIcon(LoadResIcon(IDR_MAINFRAME)), m_Host(std::move(host)) {
    // A failing InitializeBaseDialog is only traced; the dialog is still constructed and usable.
    const DWORD dwRet = InitializeBaseDialog();
    if (dwRet != 0) KIVO_TRACE(0, u"Fail to InitializeBaseDialog(). dwRet: %08x", dwRet);
}

// FinalizePipe stops the link timer and releases the pipe client while the dialog's members still
// exist, so no look at the watch or re-registration can run during destruction.
CEVBaseDlg::~CEVBaseDlg() {
    FinalizePipe();
}

DWORD CEVBaseDlg::SetEVRootConfig(const ROOT_CONFIG* pConfig) {
    if (!pConfig) {
        KIVO_NULL_ARG(0, u"pConfig");
        return ERROR_INVALID_PARAMETER;
    }
    m_stRootConfig = *pConfig;
    return 0;
}

// Each child's own Create picks its template. A false result becomes ERROR_INVALID_WINDOW_HANDLE,
// and the child is then neither moved nor shown.
DWORD CEVBaseDlg::AddChildDialog(CEVBaseChildDlg* pDialog, QWidget* pWndParent) {
    if (!pDialog) {
        KIVO_NULL_ARG(0, u"pDialog");
        return ERROR_INVALID_PARAMETER;
    }
    if (!pDialog->Create(pWndParent)) {
        const DWORD dwRet = ERROR_INVALID_WINDOW_HANDLE;
        KIVO_TRACE(0, u"Fail to allocate child dialog. dwRet: %08x.", dwRet);
        return dwRet;
    }
    pDialog->move(0, 0);
    pDialog->show();
    return 0;
}

DWORD CEVBaseDlg::CreatePipeConnection(LPPIPEEVENTFUNC pFunc) {
    if (!pFunc) {
        KIVO_NULL_ARG(0, u"pFunc");
        return ERROR_INVALID_PARAMETER;
    }
    DWORD dwClientId = 0;
    // The dialog itself is the callback's context: OnRecv receives it back as lpData and casts it
    // to CEVBaseDlg.
    const DWORD dwRet = m_PipeCl.Initialize(PIPECL_MODE_RECEIVE, PIPE_NAME_SUFFIX, &dwClientId, pFunc, this, nullptr);
    if (dwRet != 0) KIVO_TRACE(0, u"Fail to initialize pipe client. dwRet: %08x.", dwRet);
    // A successful call that still yields client id 0 means the service did not accept the
    // registration.
    if (dwRet == 0 && dwClientId == 0) KIVO_TRACE(0, u"The service refused the registration.");
    // The callback is kept even when registration failed, so CheckServiceLink can retry with it.
    // The watch records id 0 for a failed or refused registration.
    m_pfnPipe = pFunc;
    m_Watch.Registered(GetTickCount64(), dwRet == 0 ? dwClientId : 0);
    // A look every few seconds: a loss is seen within a retry period of its limit.
    if (!HasTimer(kLinkTimer)) SetTimer(kLinkTimer, int(CServiceWatch::kDefaultRetryMs));
    return dwRet;
}

// Zero selects 5000 ms. Assigning a freshly built CServiceWatch discards whatever registration and
// notice times the old watch held.
void CEVBaseDlg::SetNoticeInterval(DWORD ms) { m_Watch = CServiceWatch(ms ? ms : 5000); }

void CEVBaseDlg::OnTimer(int id) {
    if (id == kLinkTimer) CheckServiceLink();
}

// Does nothing when no callback is stored, that is, before CreatePipeConnection or after
// FinalizePipe. kLost first tells the view, then falls through like kRegister to drop the old
// client and register again. CreatePipeConnection leaves the running timer alone because HasTimer
// is already true.
void CEVBaseDlg::CheckServiceLink() {
    if (!m_pfnPipe) return;
    switch (m_Watch.Check(GetTickCount64())) {
    case CServiceWatch::Action::kNone: return;
    case CServiceWatch::Action::kLost:
        KIVO_TRACE(0, u"No notice from the service for %u ms: not receiving.", m_Watch.SilenceLimitMs());
        OnServiceLink(false);
        break;
    case CServiceWatch::Action::kRegister: break;
    }
    // Register anew: the old registration (if the service still has it) is given up first.
    m_PipeCl.Finalize(nullptr);
    CreatePipeConnection(m_pfnPipe);
}

DWORD CEVBaseDlg::OnRecv(PIPE_EVENT* pPipeEvent, LPVOID lpData) {
    if (!lpData) {
        KIVO_NULL_ARG(0, u"lpData");
        return 0;
    }
    if (!pPipeEvent) {
        KIVO_NULL_ARG(0, u"pPipeEvent");
        return 0;
    }
    const DWORD dwDataSize = pPipeEvent->dwDataSize;
    // The lower bound guarantees the leading command DWORD can be read. The upper bound keeps
    // sizes inside the positive int range used by the traces.
    if (dwDataSize < sizeof(DWORD) || dwDataSize > 0x7FFFFFFFu) {
        KIVO_TRACE(0, u"Recieved data is invalid data size. dwDataSize: %lu.", dwDataSize);
        return 0;
    }
    // Only received-data events carry a notice; other pipe events end here after the argument and
    // size checks.
    if (pPipeEvent->dwEvent != PIPEEVENT_RECEIVED) return 0;
    auto* self = static_cast<CEVBaseDlg*>(lpData);
    // The buffer is sized from the reported size and then cut to what GetReceivedData actually
    // copied. A short read below one DWORD is dropped before decoding.
    std::vector<BYTE> notice(dwDataSize);
    const DWORD got = self->m_PipeCl.GetReceivedData(notice.data(), dwDataSize);
    notice.resize(got);   // only what arrived is ever looked at
    if (got < sizeof(DWORD)) {
        KIVO_TRACE(0, u"Recieved data is invalid data size. dwDataSize: %d.", int(got));
        return 0;
    }
    // Only the system-information and switch commands pass. bExactSize comes from
    // DecodePipeCommand's check of the byte count against the command's expected size.
    const PipeCommand cmd = DecodePipeCommand(notice.data(), got);
    switch (cmd.dwCommand) {
    case PIPECMD_NOTIFY_SYSINFO:
    case PIPECMD_SWITCH_FUNCTION:
        KIVO_TRACE(1, u"%s", PipeCommandName(cmd.dwCommand));
        break;
    default:
        KIVO_TRACE(0, u"Unknown command.");
        return 0;
    }
    if (!cmd.bExactSize) {
        // A notice of the wrong size is dropped: the views keep their data.
        KIVO_TRACE(0, u"Recieved data is invalid data size. dwDataSize: %d.", int(got));
        return 0;
    }
    // Queued calls from this thread to the dialog run on the GUI thread in the order they were posted;
    // calls still queued when the dialog goes away are dropped with it (the pipe thread has ended by then).
    QMetaObject::invokeMethod(
        self, [self, notice = std::move(notice)] { self->DeliverNotice(notice); }, Qt::QueuedConnection);
    return 0;
}

// wasLost is read before Notice records the arrival. This way a recovery is reported exactly once:
// on the first notice that turns the watch from lost to not lost. The notice is decoded again
// because only its bytes crossed threads.
void CEVBaseDlg::DeliverNotice(const std::vector<BYTE>& notice) {
    const bool wasLost = m_Watch.Lost();
    m_Watch.Notice(GetTickCount64());
    if (wasLost && !m_Watch.Lost()) {
        KIVO_TRACE(0, u"Notices from the service again.");
        OnServiceLink(true);
    }
    const PipeCommand cmd = DecodePipeCommand(notice.data(), notice.size());
    if (cmd.dwCommand == PIPECMD_NOTIFY_SYSINFO) {
        // SetRealtimeData receives the raw notice bytes, beginning at the command word.
        const DWORD dwRet = SetRealtimeData(notice.data());
        if (dwRet != 0) KIVO_TRACE(0, u"Fail to SetRealtimeData(). dwRet: %08x.", dwRet);
    } else if (cmd.dwCommand == PIPECMD_SWITCH_FUNCTION) {
        const DWORD dwRet = SetLoggingState(cmd.dwFunction);
        if (dwRet != 0) KIVO_TRACE(0, u"Fail to SetLoggingState(). dwRet: %08x.", dwRet);
    }
}

DWORD CEVBaseDlg::SendPipeSwitchLoggingState(DWORD dwState) {
    // Only 0 (off) and 1 (on) are sent. Any other value returns ERROR_INVALID_PARAMETER without
    // touching the pipe.
    if (dwState != 0 && dwState != 1) return ERROR_INVALID_PARAMETER;
    const PIPEDATA_SWFUNC sw{PIPECMD_SWITCH_FUNCTION, dwState};
    DWORD dwAck = 0;
    const DWORD dwRet = m_PipeCl.Send(&sw, sizeof(sw), &dwAck, nullptr);
    // The local logging state follows only a successful send. The views are not told here.
    if (dwRet == 0) m_stRootConfig.dwLoggingState = dwState;
    return dwRet;
}

// The page is the help file name from IDS_HELP_FILE, placed in the directory of the program file.
// For example, a program at /opt/app/viewer with help name N gives /opt/app/N.
DWORD CEVBaseDlg::ShowHelp() {
    if (m_Host.moduleFile.isEmpty()) {
        KIVO_TRACE(0, u"Exit - Error! retval:%08x", ERROR_FILE_NOT_FOUND);
        return ERROR_FILE_NOT_FOUND;
    }
    const QString page = QFileInfo(m_Host.moduleFile).absolutePath() + QLatin1Char('/') + ResString(IDS_HELP_FILE);
    if (!QFileInfo::exists(page)) {
        TellHelpNotOpened(page);
        return ERROR_FILE_NOT_FOUND;
    }
    // The page's URL is the opener's one argument; no shell sees it. The opener hands the page to the
    // browser and ends; when it cannot start or ends with a failure (no browser), the user is told.
    const QString url = QUrl::fromLocalFile(page).toString(QUrl::FullyEncoded);
    // Not the dialog's child: a browser the opener runs in the foreground outlives the viewer.
    auto* opener = new QProcess();
    opener->setProgram(m_Host.urlOpener);
    opener->setArguments({url});
    opener->setStandardInputFile(QProcess::nullDevice());
    opener->setStandardOutputFile(QProcess::nullDevice());
    opener->setStandardErrorFile(QProcess::nullDevice());
    // A nonzero exit code or a crash exit counts as failure. For a crash, errorOccurred also
    // fires, but the handler below ignores every error except FailedToStart, so the user sees one
    // message.
    connect(opener, &QProcess::finished, this, [this, page](int code, QProcess::ExitStatus status) {
        if (status == QProcess::NormalExit && code == 0) return;
        KIVO_TRACE(0, u"The URL opener failed. code: %d.", code);
        TellHelpNotOpened(page);
    });
    connect(opener, &QProcess::errorOccurred, this, [this, page](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart) return;
        KIVO_TRACE(0, u"The URL opener did not start.");
        TellHelpNotOpened(page);
    });
    // The opener deletes itself when it finishes. QProcess emits no finished signal when the
    // program fails to start, so that case is handled by the next connection.
    connect(opener, &QProcess::finished, opener, &QObject::deleteLater);
    connect(opener, &QProcess::errorOccurred, opener, [opener](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) opener->deleteLater();
    });
    opener->start();
    return 0;
}

// Every "%s" in IDS_HELP_NOT_OPENED is replaced by the page's path. The box frees itself on close,
// and its text can be selected so the path can be copied.
void CEVBaseDlg::TellHelpNotOpened(const QString& page) {
    // Not modal: the viewer keeps showing readings while the box is open.
    auto* box = new QMessageBox(QMessageBox::Information, windowTitle(),
                                ResString(IDS_HELP_NOT_OPENED).replace(QStringLiteral("%s"), page), QMessageBox::Ok,
                                this);
    box->setObjectName(QStringLiteral("HelpNotOpened"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setTextInteractionFlags(Qt::TextSelectableByMouse);
    box->open();
}

// The timer is killed and the callback cleared before the client is finalized. Otherwise a pending
// look could register again after the link was ended.
void CEVBaseDlg::FinalizePipe() {
    // The end of the link: no more looks and registrations.
    KillTimer(kLinkTimer);
    m_pfnPipe = nullptr;
    m_PipeCl.Finalize(nullptr);
}

bool CEVBaseDlg::event(QEvent* e) {
    // F1 anywhere in the dialog is the help request.
    if (e->type() == QEvent::ShortcutOverride || e->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(e);
        if (key->key() == Qt::Key_F1 && key->modifiers() == Qt::NoModifier) {
            // Only a fresh, unmodified KeyPress opens help, so holding F1 down opens the page
            // once.
            if (e->type() == QEvent::KeyPress && !key->isAutoRepeat()) {
                if (ShowHelp() != 0) KIVO_TRACE(0, u"Fail to ShowHelp");
            }
            e->accept();
            return true;
        }
    }
    return CEVDialog::event(e);
}

// ---- CEVBaseChildDlg ----

CEVBaseChildDlg::CEVBaseChildDlg(UINT nIDTemplate, QWidget* parent) : CEVDialog(nIDTemplate, parent) {}

// A null argument returns ERROR_INVALID_PARAMETER and leaves the stored configuration unchanged;
// otherwise the whole record is copied.
DWORD CEVBaseChildDlg::SetRootConfig(const ROOT_CONFIG* pRootConfig) {
    if (!pRootConfig) {
        KIVO_NULL_ARG(0, u"pRootConfig");
        return ERROR_INVALID_PARAMETER;
    }
    m_stRootConfig = *pRootConfig;
    return 0;
}

bool CEVBaseChildDlg::CreateChild(UINT nIDTemplate, QWidget* pParentWnd) {
    // The view is re-parented as a plain widget only when a parent is given.
    if (pParentWnd) setParent(pParentWnd, Qt::Widget);
    bool ok;
    // On versions newer than XP the template keeps its own face, and m_strFontName records
    // GetFontFaceName for the views' fonts. On XP and older the system font's family overrides the
    // template's face.
    if (CWinVer::IsWinXP() == CWinVer::kNewer) {
        m_strFontName = GetFontFaceName();
        ok = CreateFromTemplate();
        if (!ok) KIVO_TRACE(0, u"Fail to Create(). dwRet: %08x.", ERROR_INVALID_WINDOW_HANDLE);
    } else {
        m_strFontName = QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
        KIVO_TRACE(0, u"m_strFontName:%s", reinterpret_cast<const char16_t*>(m_strFontName.utf16()));
        ok = CreateFromTemplate(m_strFontName);
        if (!ok) KIVO_TRACE(0, u"Fail to CreateIndirect(). dwRet: %08x.", ERROR_INVALID_WINDOW_HANDLE);
    }
    return ok;
}
