/*
 * Keeps each tool id's widget rectangle and text and answers the widget's tooltip events from
 * them. The constructor installs the object as the widget's event filter. AddTool replaces any
 * tool with the same id. Each tooltip event shows the text of the first rectangle, in id order,
 * that holds the cursor, or else hides the tooltip.
 */
#include "WidgetToolTips.h"

#include <QHelpEvent>
#include <QToolTip>
#include <QWidget>

namespace kivo::graph {

CWidgetToolTips::CWidgetToolTips(QWidget* widget) : QObject(widget), m_pWidget(widget) {
    if (m_pWidget) m_pWidget->installEventFilter(this);
}

void CWidgetToolTips::AddTool(UINT id, const RECT& rect, const std::u16string& text) { m_tools[id] = Tool{rect, text}; }

void CWidgetToolTips::DelTool(UINT id) { m_tools.erase(id); }

const std::u16string* CWidgetToolTips::TextAt(QPoint pos) const {
    for (const auto& [id, tool] : m_tools) {
        const RECT& r = tool.rect;
        // Right and bottom are exclusive, so the rectangle {0, 0, 50, 100} covers x 0..49 and y
        // 0..99.
        if (pos.x() >= r.left && pos.x() < r.right && pos.y() >= r.top && pos.y() < r.bottom) return &tool.text;
    }
    return nullptr;
}

bool CWidgetToolTips::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_pWidget && event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        if (const std::u16string* text = TextAt(help->pos()))
            QToolTip::showText(help->globalPos(), QString::fromStdU16String(*text), m_pWidget);
        else
            QToolTip::hideText();
        // The event is consumed whether a text was found or not, so the widget's own tooltip never
        // appears.
        return true;
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace kivo::graph
