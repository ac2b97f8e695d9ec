// The PC's power draw (CGwat and the device drivers).
#include "Gwat.h"

#include <new>
#include <string>

#include "kivo/Reg.h"
#include "kivo/TraceLog.h"
#include "kivo/platform/text.h"

using kivo::platform::PowerSource;

namespace {

constexpr const char16_t* REGKEY_PATH_DEVINFO = u"Software\\QEV\\KIVOViewer\\DevInfo";
constexpr const char16_t* REGENTRY_GWAT_COEFFICIENT = u"GwatCoefficient";

}  // namespace

// The name is copied into the fixed m_szDevName buffer of DRVCTRL_DEVNAME_LEN characters; the
// device itself is opened only by Initialize.
CDrvCtrl::CDrvCtrl(LPCWSTR lpszDevName) { kivo::platform::U16Copy(m_szDevName, DRVCTRL_DEVNAME_LEN, lpszDevName); }

CDrvCtrl::~CDrvCtrl() { m_hDevice.reset(); }

// A second call returns 0 without reopening. When OpenDevice fails, m_bInitialized stays FALSE, so
// Gwat, Pmcp, GetDevSupportState and GetWattage answer ERROR_NOT_READY until a later Initialize
// succeeds.
DWORD CDrvCtrl::Initialize() {
    KIVO_ENTER(1);
    if (m_bInitialized) KIVO_RETURN(1, ERROR_SUCCESS);
    KIVO_INITIALIZED(u"CDrvCtrl");
    DWORD dwRet = kivo::platform::OpenDevice(m_szDevName, GENERIC_READ | GENERIC_WRITE, &m_hDevice);
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in CreateFile(%s). (code:%u)", m_szDevName, dwRet);
        KIVO_RETURN(1, dwRet);
    }
    // Decided once here: which provider serves this device for the life of the service.
    std::u16string desc = m_hDevice->Describe();
    KIVO_TRACE(0, u"%s: power source %s (%s)", m_szDevName, kivo::platform::PowerSourceName(m_hDevice->Source()),
               desc.c_str());
    m_bInitialized = TRUE;
    KIVO_RETURN(1, ERROR_SUCCESS);
}

// Dropping the device and clearing m_bInitialized lets a later Initialize open it again; on an
// already closed driver the reset has nothing to release.
void CDrvCtrl::Finalize() {
    KIVO_ENTER(1);
    m_hDevice.reset();
    m_bInitialized = FALSE;
    KIVO_FINALIZED(u"CDrvCtrl");
    KIVO_EXIT_VOID(1);
}

// Asks the open device rather than a stored value, so it reads kNone after Finalize as well as
// before Initialize.
PowerSource CDrvCtrl::GetSource() const { return m_hDevice ? m_hDevice->Source() : PowerSource::kNone; }

// Reads one DWORD through IOCTL_QEV_GWAT with no input buffer; *lpdwValue is written only when the
// control call succeeds, so on any error the caller's value stays as it was.
DWORD CDrvCtrl::Gwat(DWORD* lpdwValue) {
    KIVO_ENTER(1);
    if (!m_bInitialized) {
        KIVO_NOT_INITIALIZED();
        return ERROR_NOT_READY;
    }
    if (!lpdwValue) {
        KIVO_NULL_ARG(0, u"lpdwValue");
        KIVO_RETURN(1, ERROR_INVALID_PARAMETER);
    }
    DWORD value = 0, got = 0;
    DWORD dwRet = m_hDevice->IoControl(IOCTL_QEV_GWAT, nullptr, 0, &value, sizeof value, &got);
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"GetWattage - Error in DeviceIoControl(). (code:%u)", dwRet);
        KIVO_RETURN(1, dwRet);
    }
    *lpdwValue = value;
    KIVO_TRACE(0, u"GWAT,0x%08X", value);
    KIVO_RETURN(1, ERROR_SUCCESS);
}

DWORD CDrvCtrl::Pmcp(DWORD* lpdwValue) {
    KIVO_ENTER(1);
    if (!m_bInitialized) {
        KIVO_NOT_INITIALIZED();
        return ERROR_NOT_READY;
    }
    if (!lpdwValue) {
        KIVO_NULL_ARG(0, u"lpdwValue");
        KIVO_RETURN(1, ERROR_INVALID_PARAMETER);
    }
    DWORD value = 0, got = 0;
    DWORD dwRet = m_hDevice->IoControl(IOCTL_QEV_PMCP, nullptr, 0, &value, sizeof value, &got);
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"GetDevSupportState - Error in DeviceIoControl(). (code:%u)", dwRet);
        KIVO_RETURN(1, dwRet);
    }
    *lpdwValue = value;
    KIVO_TRACE(0, u"DevSupportState: 0x%08X", value);
    KIVO_RETURN(1, ERROR_SUCCESS);
}

DWORD CDrvCtrl::GetDevSupportState(BOOL* lpbSupported) {
    KIVO_ENTER(1);
    if (!m_bInitialized) {
        KIVO_NOT_INITIALIZED();
        return ERROR_NOT_READY;
    }
    if (!lpbSupported) {
        KIVO_NULL_ARG(0, u"lpbSupported");
        KIVO_RETURN(1, ERROR_INVALID_PARAMETER);
    }
    DWORD value = 0;
    // Pmcp's own error is passed through unchanged, and *lpbSupported is set only after it
    // succeeds, to whether QEV_PMCP_GWAT_SUPPORTED is set in the word.
    DWORD dwRet = Pmcp(&value);
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in Pmcp(). (code:%u)", dwRet);
        KIVO_RETURN(1, dwRet);
    }
    *lpbSupported = (value & QEV_PMCP_GWAT_SUPPORTED) ? TRUE : FALSE;
    KIVO_RETURN(1, ERROR_SUCCESS);
}

CKivoDrv::CKivoDrv() : CDrvCtrl(u"\\\\.\\QEVPSRD") {}

DWORD CKivoDrv::GetWattage(double* lpdWatt) {
    KIVO_ENTER(1);
    if (!m_bInitialized) {
        KIVO_NOT_INITIALIZED();
        return ERROR_NOT_READY;
    }
    if (!lpdWatt) {
        KIVO_NULL_ARG(0, u"lpdWatt");
        KIVO_RETURN(1, ERROR_INVALID_PARAMETER);
    }
    // Example: raw 0xF8C8 has the top five bits all set, so it passes, and its mantissa 0x0C8 =
    // 200 gives 200 × 0.5 = 100.0 W; mantissas 0..2047 give 0..1023.5 W. A word such as 0x00C8 is
    // refused with ERROR_INVALID_DATA.
    DWORD raw = 0;
    DWORD dwRet = Gwat(&raw);
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in Gwat(). (code:%u)", dwRet);
        KIVO_RETURN(1, dwRet);
    }
    // Linear format: exponent in bits 15..11 (only -1 is used), unsigned mantissa in bits 10..0.
    if ((raw & 0xF800u) != 0xF800u) {
        KIVO_TRACE(0, u"N is not -1.(code:%u)", ERROR_INVALID_DATA);
        KIVO_RETURN(1, ERROR_INVALID_DATA);
    }
    *lpdWatt = static_cast<double>(raw & 0x7FFu) * 0.5;
    KIVO_RETURN(1, ERROR_SUCCESS);
}

CEmbDrv::CEmbDrv() : CDrvCtrl(u"\\\\.\\QEVECFILTER") {}

// The coefficient is read before the device is opened; a missing key or value is only traced and
// keeps 1.0, so the base open alone decides the result.
DWORD CEmbDrv::Initialize() {
    KIVO_ENTER(1);
    CReg reg;
    DWORD dwRet = reg.OpenKey(REGKEY_PATH_DEVINFO, KEY_READ);
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"cReg.OpenKey() : failed");
    } else {
        // The buffer starts zeroed and holds one character more than the count handed to the
        // query.
        WCHAR szValue[261] = {};
        DWORD chars = 260;
        if (reg.QueryStringValue(REGENTRY_GWAT_COEFFICIENT, szValue, &chars) == ERROR_SUCCESS) {
            double v = 0;
            // Absent, unparsable, zero or out-of-range text keeps the default 1.0.
            if (kivo::platform::ParseGwatCoefficient(szValue, &v)) m_dDevParam = v;
        }
        reg.Close();
    }
    KIVO_TRACE(0, u"m_dDevParam : %f", m_dDevParam);
    KIVO_INITIALIZED(u"CEmbDrv");
    KIVO_RETURN(1, CDrvCtrl::Initialize());
}

DWORD CEmbDrv::GetWattage(double* lpdWatt) {
    KIVO_ENTER(1);
    if (!m_bInitialized) {
        KIVO_NOT_INITIALIZED();
        return ERROR_NOT_READY;
    }
    if (!lpdWatt) {
        KIVO_NULL_ARG(0, u"lpdWatt");
        KIVO_RETURN(1, ERROR_INVALID_PARAMETER);
    }
    // The raw word is used whole, with no format check: raw 150 with a coefficient of 0.1 gives
    // 15.0 W, and with the default 1.0 gives 150.0 W.
    DWORD raw = 0;
    DWORD dwRet = Gwat(&raw);
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in Gwat(). (code:%u)", dwRet);
        KIVO_RETURN(1, dwRet);
    }
    *lpdWatt = static_cast<double>(raw) * m_dDevParam;
    KIVO_RETURN(1, ERROR_SUCCESS);
}

// Finalize runs only when a driver is held, so an object whose Initialize failed or found no
// support is destroyed without touching any device.
CGwat::~CGwat() {
    if (m_pDrv) Finalize();
}

DWORD CGwat::Initialize(BOOL bNotebook) {
    KIVO_ENTER(1);
    // A driver already held makes a repeated call return 0 at once, whatever bNotebook says this
    // time.
    if (m_pDrv) {
        KIVO_TRACE(0, u"Already Init");
        KIVO_RETURN(1, ERROR_SUCCESS);
    }
    CDrvCtrl* pDrv = bNotebook ? static_cast<CDrvCtrl*>(new (std::nothrow) CEmbDrv())
                               : static_cast<CDrvCtrl*>(new (std::nothrow) CKivoDrv());
    // The nothrow form turns an allocation failure into a null pointer, reported as
    // ERROR_NOT_ENOUGH_MEMORY instead of an exception.
    if (!pDrv) {
        KIVO_TRACE(0, u"Failed in allocating memory.");
        KIVO_RETURN(1, ERROR_NOT_ENOUGH_MEMORY);
    }
    // Each later failure path finalizes and deletes the candidate, so m_pDrv is set only for a
    // driver that opened and reports support.
    DWORD dwRet = pDrv->Initialize();
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in m_pDrvn->Initialize(). code:%u", dwRet);
        delete pDrv;
        KIVO_RETURN(1, dwRet);
    }
    BOOL bSupported = FALSE;
    dwRet = pDrv->GetDevSupportState(&bSupported);
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in m_pDrv->GetDevSupportState(). code:%u", dwRet);
        pDrv->Finalize();
        delete pDrv;
        KIVO_RETURN(1, dwRet);
    }
    // Unsupported hardware is not an error: the result is 0 with no driver, so HasDriver reads
    // false and Get returns ERROR_NOT_READY.
    if (!bSupported) {
        KIVO_TRACE(0, u"GWAT function is not supported!");
        pDrv->Finalize();
        delete pDrv;
        KIVO_RETURN(1, ERROR_SUCCESS);
    }
    m_pDrv = pDrv;
    KIVO_INITIALIZED(u"CGwat");
    KIVO_RETURN(1, ERROR_SUCCESS);
}

DWORD CGwat::Get(double* lpdWatt) {
    KIVO_ENTER(1);
    if (!m_pDrv) {
        KIVO_TRACE(0, u"m_pDrv is NULL.");
        KIVO_RETURN(1, ERROR_NOT_READY);
    }
    if (!lpdWatt) {
        KIVO_NULL_ARG(0, u"lpdWatt");
        KIVO_RETURN(1, ERROR_INVALID_PARAMETER);
    }
    // On a driver error *lpdWatt keeps its prior value, since both drivers write it only after a
    // valid reading.
    DWORD dwRet = m_pDrv->GetWattage(lpdWatt);
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in m_pDrv->GetWattage(). code:%u", dwRet);
        KIVO_RETURN(1, dwRet);
    }
    KIVO_TRACE(0, u"GWAT,%lf", *lpdWatt);
    KIVO_RETURN(1, ERROR_SUCCESS);
}

// Clearing m_pDrv after the delete makes a second Finalize, or the destructor after it, do
// nothing.
void CGwat::Finalize() {
    KIVO_ENTER(1);
    if (m_pDrv) {
        m_pDrv->Finalize();
        delete m_pDrv;
        m_pDrv = nullptr;
    }
    KIVO_FINALIZED(u"CGwat");
    KIVO_EXIT_VOID(1);
}

PowerSource CGwat::GetSource() const { return m_pDrv ? m_pDrv->GetSource() : PowerSource::kNone; }
