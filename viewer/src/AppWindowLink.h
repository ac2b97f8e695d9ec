// The main dialog as a window that other processes find by class name: a second viewer brings it back
// (normal and in front), the installer asks it to close. The platform's windows do the finding and
// posting; this link dispatches the window's messages on the GUI thread when its queue wakes the event
// loop (nothing runs while no message comes).
#pragma once

#include <QPointer>

#include <memory>

#include "kivo/platform/types.h"

class QDialog;

#define KIVOVIEWER_WINDOW_CLASS u"KIVOViewerTool_AP_Class"

class CAppWindowLink {
public:
    virtual ~CAppWindowLink() = default;
    // Second instance: finds the running viewer's window and asks it to show normally and come to the
    // front. False when none is found.
    virtual bool ActivateRunning() = 0;
    // First instance: registers the window class (false on failure).
    virtual bool RegisterClass() = 0;
    // Makes dlg findable under the class; WM_CLOSE ends it, show requests restore and raise it.
    virtual bool Attach(QDialog* dlg) = 0;
    // Withdraws the window and the class registered by RegisterClass.
    virtual void Detach() = 0;
};

// The link on the platform's windows.
std::unique_ptr<CAppWindowLink> MakePlatformWindowLink();

// What a window request does to the dialog (GUI thread): WM_CLOSE rejects it; a show request (cmdShow
// an SW_* value, -1 for a foreground request) hides it for SW_HIDE, minimises it for SW_MINIMIZE and
// SW_SHOWMINIMIZED, else restores it from minimised, shows it normally and raises it.
void ApplyWindowRequest(QDialog* dlg, UINT message, int cmdShow);
