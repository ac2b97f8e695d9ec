// CEVDialog: a dialog built from its template (DialogTemplate.h) on Qt widgets — controls by id, texts,
// show/hide/enable, timers by id, owner drawing, transparent statics and tooltips by tool id.
//
// Statics are transparent (the dialog's background shows through) with black text. Owner-drawn statics
// call DrawItem of their dialog. GUI thread only.
#pragma once

#include <QDialog>
#include <QFont>
#include <QHash>
#include <QMap>

#include <functional>

#include "DialogTemplate.h"

class QLabel;

// The font face the templates name (string 187) is a Windows face; this maps it to the CJK faces Debian
// installs (IPA Gothic, Noto Sans CJK) so that Japanese text renders with real glyphs. Idempotent.
void InstallDialogFontSubstitutes();

// Dialog base units of a font: average width of the Latin letters (rounded) and the line height.
QSize DialogBaseUnits(const QFont& font);

class CEVDialog : public QDialog {
    Q_OBJECT
public:
    CEVDialog(UINT nIDTemplate, QWidget* parent);
    ~CEVDialog() override;

    UINT TemplateId() const { return m_nIDTemplate; }
    // Builds the window and its controls from the template with the given font face (empty: the face of
    // the template's font string) and the template's point size, then runs OnInitDialog. False when the
    // template does not exist or was already built.
    bool CreateFromTemplate(const QString& face = QString());
    const QFont& DialogFont() const { return m_Font; }
    QSize BaseUnits() const { return m_BaseUnits; }
    QRect MapDialogRect(int x, int y, int cx, int cy) const;

    QWidget* GetDlgItem(int id) const { return m_Items.value(id, nullptr); }
    template <class T> T* GetDlgItemAs(int id) const { return qobject_cast<T*>(GetDlgItem(id)); }
    // Puts `widget` in place of control id (same geometry, visibility and enabled state); the old
    // control is deleted. Returns false when there is no such control.
    // A button put in place connects its clicks to OnCommand(id) like the original.
    bool SubclassDlgItem(int id, QWidget* widget);
    bool SetDlgItemText(int id, const QString& text);
    QString GetDlgItemText(int id) const;
    void ShowDlgItem(int id, bool show);
    void EnableDlgItem(int id, bool enable);

    // Timers by id: OnTimer(id) every ms. Setting an existing id restarts it.
    void SetTimer(int id, int ms);
    bool KillTimer(int id);
    bool HasTimer(int id) const { return m_Timers.contains(id); }

    // Tooltips by tool id: the text is asked for when the tip is about to show.
    void AddTool(int toolId, QWidget* target, std::function<QString()> text);
    void DelTool(int toolId);
    QString ToolText(int toolId) const;

    void EndDialog(int result) { done(result); }

protected:
    virtual bool OnInitDialog() { return true; }
    virtual void OnTimer(int id) {}
    virtual void OnCommand(int id) {}
    // Owner drawing of static id into rect.
    virtual void DrawItem(int id, QPainter& painter, const QRect& rect) {}
    // Background of the dialog (the default draws nothing, so the parent shows through).
    virtual void EraseBackground(QPainter& painter, const QRect& rect) {}

    void paintEvent(QPaintEvent* event) override;
    // Enter pushes the focused button.
    void keyPressEvent(QKeyEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    friend class COwnerDrawItem;
    QWidget* CreateControl(const CtlTemplate& ctl);

    UINT m_nIDTemplate;
    bool m_bCreated = false;
    QFont m_Font;
    QSize m_BaseUnits;
    QHash<int, QWidget*> m_Items;
    QHash<int, int> m_Timers;      // our id -> Qt timer id
    struct Tool {
        QWidget* target;
        std::function<QString()> text;
    };
    QMap<int, Tool> m_Tools;
};

// An owner-drawn static: paints through its dialog's DrawItem.
class COwnerDrawItem : public QWidget {
public:
    COwnerDrawItem(CEVDialog* owner, int id, QWidget* parent) : QWidget(parent), m_pOwner(owner), m_nId(id) {}

protected:
    void paintEvent(QPaintEvent*) override;

private:
    CEVDialog* m_pOwner;
    int m_nId;
};
