// The tooltip control of a graph widget: tools by id, each a rectangle of the widget and a text, shown
// when the mouse rests over the rectangle (the widget's tooltip event).
#pragma once

#include <QObject>
#include <QPoint>
#include <map>
#include <string>

#include "EVImage.h"

class QWidget;

namespace kivo::graph {

class CWidgetToolTips : public QObject, public IToolTipCtrl {
public:
    // Watches the widget's tooltip events; the widget must outlive this object or own it.
    explicit CWidgetToolTips(QWidget* widget);

    void AddTool(UINT id, const RECT& rect, const std::u16string& text) override;
    void DelTool(UINT id) override;

    // The text of the tool under a point of the widget (the lowest id when tools overlap), or null.
    const std::u16string* TextAt(QPoint pos) const;
    size_t Count() const { return m_tools.size(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Tool {
        RECT rect;
        std::u16string text;
    };
    QWidget* m_pWidget;
    std::map<UINT, Tool> m_tools;
};

}  // namespace kivo::graph
