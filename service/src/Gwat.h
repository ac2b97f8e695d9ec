// The PC's power draw: the device drivers (CDrvCtrl, CKivoDrv for desktops, CEmbDrv for notebooks) and
// the source that picks one (CGwat). On Linux the devices are served by the providers of
// kivo/platform/device.h (RAPL, the battery's draw, an estimate from CPU time, or the simulator);
// which one serves is decided when the device is opened and traced then.
#pragma once

#include <memory>

#include "kivo/platform/device.h"
#include "kivo/platform/types.h"

#define DRVCTRL_DEVNAME_LEN 260

class CDrvCtrl {
public:
    explicit CDrvCtrl(LPCWSTR lpszDevName);
    virtual ~CDrvCtrl();
    CDrvCtrl(const CDrvCtrl&) = delete;
    CDrvCtrl& operator=(const CDrvCtrl&) = delete;

    // Opens the device (already initialized: 0). The open's error when it does not exist.
    virtual DWORD Initialize();
    virtual void Finalize();
    // *lpbSupported := bit 1 of the PMCP word.
    virtual DWORD GetDevSupportState(BOOL* lpbSupported);
    // The reading in watts.
    virtual DWORD GetWattage(double* lpdWatt) = 0;

    // The raw GWAT and PMCP words.
    DWORD Gwat(DWORD* lpdwValue);
    DWORD Pmcp(DWORD* lpdwValue);

    // Where the readings come from (none before Initialize).
    kivo::platform::PowerSource GetSource() const;

protected:
    WCHAR m_szDevName[DRVCTRL_DEVNAME_LEN] = {};
    std::unique_ptr<kivo::platform::Device> m_hDevice;   // empty when closed
    BOOL m_bInitialized = FALSE;
};

// Desktop power-supply reading: a linear-format word, exponent -1 only.
class CKivoDrv : public CDrvCtrl {
public:
    CKivoDrv();
    DWORD GetWattage(double* lpdWatt) override;
};

// Notebook embedded-controller reading: raw × "GwatCoefficient".
class CEmbDrv : public CDrvCtrl {
public:
    CEmbDrv();
    DWORD Initialize() override;
    DWORD GetWattage(double* lpdWatt) override;
    double GetDevParam() const { return m_dDevParam; }

private:
    double m_dDevParam = 1.0;
};

class CGwat {
public:
    CGwat() = default;
    ~CGwat();
    CGwat(const CGwat&) = delete;
    CGwat& operator=(const CGwat&) = delete;

    // Picks CEmbDrv (notebook) or CKivoDrv and opens it. A device that cannot read (PMCP bit 1 clear)
    // leaves no driver and returns 0: every Get then fails with 21.
    DWORD Initialize(BOOL bNotebook);
    // Watts from the driver.
    DWORD Get(double* lpdWatt);
    void Finalize();

    bool HasDriver() const { return m_pDrv != nullptr; }
    kivo::platform::PowerSource GetSource() const;

private:
    CDrvCtrl* m_pDrv = nullptr;
};
