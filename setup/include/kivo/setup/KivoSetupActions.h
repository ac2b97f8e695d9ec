// The package's installer actions: libKivoSetupActions.so, called by the package's maintainer scripts.
//
//   MCA_PreInstall   refuses the installation (ERROR_INSTALL_FAILURE) when the Kivo mode setting tool
//                    (R/opt/Rapton/Rapton.exe) is missing, unless NOKIVOMODE is set; 0 otherwise.
//   MCA_PreUninstall stops the monitoring service and closes the viewer and the session agents; always 0.
//   MCA_CloseApplications closes the viewer and the session agents only (the desktop part's removal
//                    leaves the service running); always 0.
//
// Each takes an installer session (MsiSession.h): its UI level decides whether the refusal is shown.
#pragma once

#include "kivo/setup/MsiSession.h"

#ifdef __cplusplus
extern "C" {
#endif

KIVO_SETUP_API UINT MCA_PreInstall(MSIHANDLE hInstall);
KIVO_SETUP_API UINT MCA_PreUninstall(MSIHANDLE hInstall);
KIVO_SETUP_API UINT MCA_CloseApplications(MSIHANDLE hInstall);

#ifdef __cplusplus
}
#endif
