// What the parts of the monitoring service's controller share (ServiceCtrl.cpp: the owner and its
// life cycle; ServiceSampling.cpp: the samples and the record; ServiceEvents.cpp: power and session
// events; ServicePipe.cpp: the pipe commands).
#pragma once

#include <string>
#include <string_view>

#include "ServiceConfig.h"
#include "kivo/platform/powerscheme.h"
#include "kivo/platform/types.h"

namespace kivo::service {

inline constexpr const char16_t* kDevInfoKey = u"Software\\QEV\\KIVOViewer\\DevInfo";
inline constexpr const char16_t* kViewerKey = u"Software\\QEV\\KIVOViewer";
inline constexpr const char16_t* kIntervalValue = u"Interval";
inline constexpr const char16_t* kFunctionValue = u"Function";

// The power settings the service watches, in the order of their notification handles.
struct WatchRow {
    GUID guid;
    const char16_t* name;
};
inline constexpr WatchRow kWatch[7] = {
    {{0x245D8541, 0x3943, 0x4422, {0xB0, 0x25, 0x13, 0xA7, 0x84, 0xF6, 0x79, 0xB7}}, u"GUID_POWERSCHEME_PERSONALITY"},
    {{0x31F9F286, 0x5084, 0x42FE, {0xB7, 0x20, 0x2B, 0x02, 0x64, 0x99, 0x37, 0x63}}, u"GUID_ACTIVE_POWERSCHEME"},
    {{0x5D3E9A59, 0xE9D5, 0x4B00, {0xA6, 0xBD, 0xFF, 0x34, 0xFF, 0x51, 0x65, 0x48}}, u"GUID_ACDC_POWER_SOURCE"},
    {{0xA7AD8041, 0xB45A, 0x4CAE, {0x87, 0xA3, 0xEE, 0xCB, 0xB4, 0x68, 0xA9, 0xE1}}, u"GUID_BATTERY_PERCENTAGE_REMAINING"},
    {{0x515C31D8, 0xF734, 0x163D, {0xA0, 0xFD, 0x11, 0xA0, 0x8C, 0x91, 0xE8, 0xF1}}, u"GUID_IDLE_BACKGROUND_TASK"},
    {{0x98A7F580, 0x01F7, 0x48AA, {0x9C, 0x0F, 0x44, 0x35, 0x2C, 0x29, 0xE5, 0xC0}}, u"GUID_SYSTEM_AWAYMODE"},
    {{0x02731015, 0x4510, 0x4526, {0x99, 0xE6, 0xE5, 0xA1, 0x7E, 0xBD, 0x1A, 0xEA}}, u"GUID_MONITOR_POWER_ON"},
};

}  // namespace kivo::service
