// The monitor view's plan colours and legend: which colour a point gets from the active plan's name,
// and the legend's texts and swatch colours, per edition.
#pragma once

#include <QColor>
#include <QString>

#include <array>

#include "kivo/platform/types.h"

struct MonitorPlans {
    // Consumer: [0] any other plan, [1] the maker's plan, [2] the KIVO plan. Commercial: [0] any other,
    // [1..3] plans 1..3.
    std::array<QRgb, 3> cnrColor{qRgb(255, 174, 201), qRgb(63, 209, 255), qRgb(166, 255, 59)};
    std::array<QRgb, 4> cmlColor{qRgb(163, 73, 164), qRgb(43, 52, 237), qRgb(63, 209, 255), qRgb(166, 255, 59)};
    // Consumer names: first and second name of the maker's plan [1] and of the KIVO plan [2].
    std::array<std::array<QString, 2>, 3> cnrName;
    // Commercial names: first and second name of plans [1..3] (the second, where set, is the same plan
    // under another name, as the English name of a localised plan).
    std::array<std::array<QString, 2>, 4> cmlName;

    // The defaults from the string table.
    static MonitorPlans Defaults();
    // Defaults overlaid with the values under Software\QEV\KIVOViewer that read (FgColor*, PlanName*).
    static MonitorPlans FromRegistry();
};

// The colour of a point for the plan name (exact, case-sensitive; an empty second name names no plan of
// the commercial table); cnrType CNR_COMMERCIAL picks the commercial table, anything else the consumer one.
QRgb PlanColor(const MonitorPlans& plans, DWORD cnrType, const QString& plan);

struct MonitorLegend {
    std::array<QString, 4> text;
    std::array<QRgb, 4> swatch;
    bool fourthShown;   // swatch and text 4
};
MonitorLegend Legend(const MonitorPlans& plans, DWORD cnrType);
