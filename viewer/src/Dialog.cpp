// Dialogs built from templates.
#include "Dialog.h"

#include <QEvent>
#include <QFrame>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTimerEvent>
#include <QToolTip>

#include "Controls.h"
#include "StringTable.h"

// Returns early when string 187 is empty or already has substitutes, so repeated calls add
// nothing. When the named face is missing, Qt tries the listed faces in order.
void InstallDialogFontSubstitutes() {
    const QString face = ResString(187);
    if (face.isEmpty() || !QFont::substitutes(face).isEmpty()) return;
    QFont::insertSubstitutions(face, {"IPAPGothic", "IPAGothic", "Noto Sans CJK JP", "Noto Sans JP"});
}

QSize DialogBaseUnits(const QFont& font) {
    const QFontMetrics fm(font);
    const int width = fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // width / 26 is twice the average letter width, and adding 1 before halving rounds it: a
    // 364-pixel run gives 14, then (14 + 1) / 2 = 7.
    return QSize((width / 26 + 1) / 2, fm.height());
}

CEVDialog::CEVDialog(UINT nIDTemplate, QWidget* parent) : QDialog(parent), m_nIDTemplate(nIDTemplate) {}

CEVDialog::~CEVDialog() = default;

QRect CEVDialog::MapDialogRect(int x, int y, int cx, int cy) const {
    // Uses m_BaseUnits, which CreateFromTemplate sets from the font, so results are meaningful
    // only after that call.
    const PixelRect r = ::MapDialogRect(x, y, cx, cy, m_BaseUnits.width(), m_BaseUnits.height());
    return QRect(r.x, r.y, r.cx, r.cy);
}

bool CEVDialog::CreateFromTemplate(const QString& face) {
    const DlgTemplate* t = FindDialogTemplate(m_nIDTemplate);
    if (!t || m_bCreated) return false;
    // The flag is set before anything is built, so a second call returns false even if
    // OnInitDialog failed the first time.
    m_bCreated = true;
    InstallDialogFontSubstitutes();
    m_Font = QFont(face.isEmpty() ? ResString(t->fontFaceString) : face, t->pointSize);
    setFont(m_Font);
    m_BaseUnits = DialogBaseUnits(m_Font);
    if (t->style & DLG_CHILD) {
        // Child templates become plain widgets embedded in their parent rather than top-level
        // windows.
        setWindowFlags(Qt::Widget);
        setAutoFillBackground(false);
    }
    QPalette pal = palette();
    pal.setColor(QPalette::WindowText, Qt::black);
    setPalette(pal);
    const QRect frame = MapDialogRect(0, 0, t->cx, t->cy);
    // The dialog size is fixed from the template: 510x225 units at base units 7x16 gives 893x450
    // pixels.
    setFixedSize(frame.size());
    for (const CtlTemplate& ctl : t->controls) {
        QWidget* w = CreateControl(ctl);
        if (!w) continue;
        w->setGeometry(MapDialogRect(ctl.x, ctl.y, ctl.cx, ctl.cy));
        if (ctl.style & CTL_HIDDEN) w->hide();
        if (ctl.style & CTL_DISABLED) w->setEnabled(false);
        // Controls with id -1 are built but cannot be reached through GetDlgItem; when an id
        // repeats, the later control replaces the earlier one in the table.
        if (ctl.id != -1) m_Items.insert(ctl.id, w);
    }
    return OnInitDialog();
}

QWidget* CEVDialog::CreateControl(const CtlTemplate& ctl) {
    const QString text = QString::fromUtf16(ctl.text);
    switch (ctl.kind) {
    case CtlKind::Static: {
        auto* label = new QLabel(text, this);
        label->setWordWrap(true);
        Qt::Alignment align = Qt::AlignTop;
        // Right alignment wins over centre when a template sets both.
        align |= (ctl.style & CTL_RIGHT) ? Qt::AlignRight : (ctl.style & CTL_CENTER) ? Qt::AlignHCenter : Qt::AlignLeft;
        label->setAlignment(align);
        label->setAutoFillBackground(false);
        return label;
    }
    case CtlKind::OwnerDrawStatic:
        return new COwnerDrawItem(this, ctl.id, this);
    case CtlKind::PushButton: {
        auto* button = new QPushButton(text, this);
        // With auto-default off, Enter is left to keyPressEvent, which clicks the focused button.
        button->setAutoDefault(false);
        const int id = ctl.id;
        connect(button, &QPushButton::clicked, this, [this, id] { OnCommand(id); });
        return button;
    }
    case CtlKind::BitmapButton: {
        auto* button = new CTransBmpButton(this);
        const int id = ctl.id;
        connect(button, &QAbstractButton::clicked, this, [this, id] { OnCommand(id); });
        return button;
    }
    case CtlKind::TabControl:
        return new CBitmapTabCtrl(this);
    case CtlKind::EtchedVertical:
    case CtlKind::EtchedHorizontal:
    case CtlKind::GroupBox: {
        auto* frame = new QFrame(this);
        frame->setFrameShape(ctl.kind == CtlKind::EtchedVertical     ? QFrame::VLine
                             : ctl.kind == CtlKind::EtchedHorizontal ? QFrame::HLine
                                                                     : QFrame::Box);
        frame->setFrameShadow(QFrame::Sunken);
        return frame;
    }
    }
    // A kind without a case gives null, and CreateFromTemplate skips it.
    return nullptr;
}

bool CEVDialog::SubclassDlgItem(int id, QWidget* widget) {
    QWidget* old = GetDlgItem(id);
    if (!old || !widget) return false;
    widget->setParent(this);
    widget->setGeometry(old->geometry());
    // isHidden copies only an explicit hide, so the state is right even before the dialog is
    // shown, when isVisible would be false.
    widget->setVisible(!old->isHidden());
    widget->setEnabled(old->isEnabled());
    // Stacking under the old control and then deleting it leaves the new control at the old one's
    // place among its siblings.
    widget->stackUnder(old);
    m_Items.insert(id, widget);
    delete old;
    // A button in place of a button: its clicks are the control's command, as the original's were.
    if (auto* button = qobject_cast<QAbstractButton*>(widget))
        connect(button, &QAbstractButton::clicked, this, [this, id] { OnCommand(id); });
    return true;
}

bool CEVDialog::SetDlgItemText(int id, const QString& text) {
    QWidget* w = GetDlgItem(id);
    if (auto* label = qobject_cast<QLabel*>(w)) {
        label->setText(text);
        return true;
    }
    if (auto* button = qobject_cast<QAbstractButton*>(w)) {
        button->setText(text);
        return true;
    }
    // Tab controls, frames, owner-drawn items and unknown ids have no text here and return false.
    return false;
}

QString CEVDialog::GetDlgItemText(int id) const {
    QWidget* w = GetDlgItem(id);
    if (auto* label = qobject_cast<QLabel*>(w)) return label->text();
    if (auto* button = qobject_cast<QAbstractButton*>(w)) return button->text();
    return QString();
}

void CEVDialog::ShowDlgItem(int id, bool show) {
    if (QWidget* w = GetDlgItem(id)) w->setVisible(show);
}

void CEVDialog::EnableDlgItem(int id, bool enable) {
    if (QWidget* w = GetDlgItem(id)) w->setEnabled(enable);
}

void CEVDialog::SetTimer(int id, int ms) {
    // Killing first means a repeated id restarts its timer instead of leaving a second Qt timer
    // running.
    KillTimer(id);
    m_Timers.insert(id, startTimer(ms));
}

bool CEVDialog::KillTimer(int id) {
    auto it = m_Timers.find(id);
    if (it == m_Timers.end()) return false;
    killTimer(it.value());
    m_Timers.erase(it);
    return true;
}

void CEVDialog::timerEvent(QTimerEvent* event) {
    // The table maps our ids to Qt timer ids, so the match is a search over values; timers not in
    // the table go to QDialog.
    for (auto it = m_Timers.cbegin(); it != m_Timers.cend(); ++it) {
        if (it.value() == event->timerId()) {
            OnTimer(it.key());
            return;
        }
    }
    QDialog::timerEvent(event);
}

void CEVDialog::AddTool(int toolId, QWidget* target, std::function<QString()> text) {
    if (!target) return;
    m_Tools.insert(toolId, Tool{target, std::move(text)});
    // The filter stays installed after DelTool; eventFilter then finds no entry and passes the
    // event on.
    target->installEventFilter(this);
}

void CEVDialog::DelTool(int toolId) {
    m_Tools.remove(toolId);
}

QString CEVDialog::ToolText(int toolId) const {
    auto it = m_Tools.find(toolId);
    return (it != m_Tools.end() && it->text) ? it->text() : QString();
}

bool CEVDialog::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        for (auto it = m_Tools.cbegin(); it != m_Tools.cend(); ++it) {
            if (it->target == watched) {
                auto* help = static_cast<QHelpEvent*>(event);
                // The text callback runs when the tip is about to appear, so it can reflect
                // current state. Returning true stops the widget's own tooltip.
                QToolTip::showText(help->globalPos(), it->text ? it->text() : QString(), it->target);
                return true;
            }
        }
    }
    return QDialog::eventFilter(watched, event);
}

void CEVDialog::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    if ((key == Qt::Key_Return || key == Qt::Key_Enter) && event->modifiers() == Qt::NoModifier) {
        // Enter pushes the button that has the keyboard focus (Space does so in the button itself).
        auto* button = qobject_cast<QAbstractButton*>(focusWidget());
        // isAncestorOf limits this to buttons inside this dialog, and disabled buttons are
        // skipped; any other key, or Enter with modifiers, goes to QDialog.
        if (button && button->isEnabled() && isAncestorOf(button)) {
            button->click();
            return;
        }
    }
    QDialog::keyPressEvent(event);
}

void CEVDialog::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    EraseBackground(painter, rect());
}

void COwnerDrawItem::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Drawing is handed to the dialog with this item's template id; the friend declaration gives
    // access to the protected DrawItem.
    m_pOwner->DrawItem(m_nId, painter, rect());
}
