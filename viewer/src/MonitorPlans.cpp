// The monitor view's plan colours and legend.
#include "MonitorPlans.h"

#include <vector>

#include "Resource.h"
#include "RootConfig.h"
#include "StringTable.h"
#include "kivo/Reg.h"

namespace {

// The value is packed as red in the low byte, green in the next and blue in bits 16 to 23, and the
// top byte is dropped. For example, 0x00FF8040 gives qRgb(0x40, 0x80, 0xFF).
QRgb FromColorRef(DWORD cr) { return qRgb(int(cr & 0xFF), int((cr >> 8) & 0xFF), int((cr >> 16) & 0xFF)); }

// The strings of a multi-string value; empty when it does not read.
std::vector<QString> ReadMulti(CReg& reg, const char16_t* name) {
    std::vector<QString> out;
    WCHAR buf[1024] = {};
    // The capacity offered is one unit smaller than the buffer, so the zero-filled last unit is
    // not offered for the value.
    DWORD chars = 1023;
    if (reg.QueryMultiStringValue(name, buf, &chars) != 0) return out;
    // Walks the zero-separated strings until the reported length is used up or an empty string is
    // met. Each step skips a string and its terminator. For "A\0BC\0\0", i goes 0, 2, 5 and the
    // walk stops at buf[5] with "A" and "BC".
    for (DWORD i = 0; i < chars && buf[i];) {
        QString s = QString::fromUtf16(buf + i);
        i += DWORD(s.size()) + 1;
        out.push_back(s);
    }
    return out;
}

}  // namespace

// Only the first names are set here; second names and index 0 stay empty, and the colours come
// from the member initialisers.
MonitorPlans MonitorPlans::Defaults() {
    MonitorPlans p;
    p.cnrName[1][0] = ResString(IDS_POWERPLAN_MORVI);
    p.cnrName[2][0] = ResString(IDS_POWERPLAN_KIVO);
    p.cmlName[1][0] = ResString(IDS_POWERPLAN_KOUSEINOU);
    p.cmlName[2][0] = ResString(IDS_POWERPLAN_STANDARD);
    p.cmlName[3][0] = ResString(IDS_POWERPLAN_KIVO);
    return p;
}

MonitorPlans MonitorPlans::FromRegistry() {
    MonitorPlans p = Defaults();
    CReg reg;
    // If the key does not open, the string-table defaults are returned whole.
    if (reg.OpenKey(REGKEY_PATH_ROOT, KEY_READ) != 0) return p;
    auto color = [&](const char16_t* name, QRgb& into) {
        DWORD v = 0;
        // A colour that does not read keeps its default.
        if (reg.QueryDWORDValue(name, &v) == 0) into = FromColorRef(v);
    };
    color(u"FgColorCnr0", p.cnrColor[0]);
    color(u"FgColorCnr1", p.cnrColor[1]);
    color(u"FgColorCnr2", p.cnrColor[2]);
    color(u"FgColorCml0", p.cmlColor[0]);
    color(u"FgColorCml1", p.cmlColor[1]);
    color(u"FgColorCml2", p.cmlColor[2]);
    color(u"FgColorCml3", p.cmlColor[3]);
    const char16_t* const cnr[3] = {nullptr, u"PlanNameCnr1", u"PlanNameCnr2"};
    // Index 0 is skipped: the other plans have no names, so cnr[0] is never read.
    for (int i = 1; i <= 2; ++i) {
        const auto names = ReadMulti(reg, cnr[i]);
        // An unreadable or empty value keeps the default first name. A value holding one string
        // clears the second name.
        if (names.empty()) continue;
        // The first two strings; any further ones are not used.
        p.cnrName[size_t(i)][0] = names[0];
        p.cnrName[size_t(i)][1] = names.size() > 1 ? names[1] : QString();
    }
    const char16_t* const cml[4] = {nullptr, u"PlanNameCml1", u"PlanNameCml2", u"PlanNameCml3"};
    for (int i = 1; i <= 3; ++i) {
        const auto names = ReadMulti(reg, cml[i]);
        if (names.empty()) continue;
        p.cmlName[size_t(i)][0] = names[0];
        p.cmlName[size_t(i)][1] = names.size() > 1 ? names[1] : QString();
    }
    return p;
}

QRgb PlanColor(const MonitorPlans& p, DWORD cnrType, const QString& plan) {
    // The commercial plans are tried in order 1 to 3, and the first match wins. A name matching
    // none of them gets the other-plan colour at index 0.
    if (cnrType == CNR_COMMERCIAL) {
        for (int i = 1; i <= 3; ++i) {
            const auto& names = p.cmlName[size_t(i)];
            if (plan == names[0] || (!names[1].isEmpty() && plan == names[1])) return p.cmlColor[size_t(i)];
        }
        return p.cmlColor[0];
    }
    // The KIVO plan (2) is tested before the maker's plan (1), so a name set in both gets colour
    // 2. Here an empty second name is compared as it stands.
    for (int i : {2, 1})
        if (plan == p.cnrName[size_t(i)][0] || plan == p.cnrName[size_t(i)][1]) return p.cnrColor[size_t(i)];
    return p.cnrColor[0];
}

MonitorLegend Legend(const MonitorPlans& p, DWORD cnrType) {
    MonitorLegend l;
    // The consumer legend prefixes each plan with the legend string and adds the second name after
    // the separator when one is set. The third text covers other plans, text[3] stays empty, and
    // swatches 3 and 4 both take the other-plan colour.
    if (cnrType == CNR_CONSUMER) {
        for (int i = 1; i <= 2; ++i) {
            QString t = ResString(IDS_LEGEND_PLAN) + p.cnrName[size_t(i)][0];
            if (!p.cnrName[size_t(i)][1].isEmpty()) t += ResString(IDS_NAME_SEPARATOR) + p.cnrName[size_t(i)][1];
            l.text[size_t(i - 1)] = t;
        }
        l.text[2] = ResString(IDS_LEGEND_OTHER_PLANS);
        l.swatch = {p.cnrColor[1], p.cnrColor[2], p.cnrColor[0], p.cnrColor[0]};
        l.fourthShown = false;
        return l;
    }
    // Commercial texts carry no prefix, and the second name is joined only when set. The fourth
    // swatch and text are shown.
    for (int i = 1; i <= 3; ++i) {
        const auto& names = p.cmlName[size_t(i)];
        l.text[size_t(i - 1)] = names[1].isEmpty() ? names[0] : names[0] + ResString(IDS_NAME_SEPARATOR) + names[1];
    }
    l.text[3] = ResString(IDS_LEGEND_OTHER);
    l.swatch = {p.cmlColor[1], p.cmlColor[2], p.cmlColor[3], p.cmlColor[0]};
    l.fourthShown = true;
    return l;
}
