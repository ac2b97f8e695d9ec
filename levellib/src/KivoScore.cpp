// Scoring: points per setting against a maximum, in single precision, and the level formula.
#include "KivoLevelInternal.h"

namespace {

// A setting holding this value adds to neither points nor maximum, so it drops out of the
// percentage instead of counting as zero.
const DWORD kNotAvailable = 0xFFFFFFFFu;

// Points out of 7 by brightness position (table A) and by external monitor level (table B); -1 = not scorable.
const int g_aTableA[] = {7, 6, 5, 4, 3, 2, 1, 0};
const int g_aTableB[] = {7, 6, 5, 4, 4, 3, 3, 2, 1, 0};

// Out-of-range positions give -1, including the 0xFFFFFFFF that KivoBrightnessPosition returns for
// an empty table, so the caller skips them.
int PointsA(DWORD position) { return position < 8 ? g_aTableA[position] : -1; }
int PointsB(DWORD level) { return level < 10 ? g_aTableB[level] : -1; }

// Timeout rule: weight w; never (0) or an hour or more gives 0, ten minutes up to an hour w/2, less w.
void ScoreTimeout(DWORD t, float w, float* p, float* m) {
    if (t == kNotAvailable) return;
    *m += w;
    // The maximum grows even when no points are given, so "never" lowers the score. For example,
    // weight 2 with t = 900 adds 1 point against 2.
    if (t == 0 || t >= 3600) return;
    *p += t >= 600 ? w / 2 : w;
}

// Pairs outside the listed ranges add nothing to either sum. Those are x above 100, or n above 50
// while x is at most 50. For example, x = 100 and n = 100 adds 0 points against 3.
void ScoreProcessor(DWORD x, DWORD n, float* p, float* m) {
    if (x == kNotAvailable) return;
    if (x <= 50) {
        if (n <= 5) *p += 3, *m += 3;
        else if (n <= 50) *p += 2.5f, *m += 3;
    } else if (x <= 100) {
        if (n <= 5) *p += 1.5f, *m += 3;
        else if (n <= 50) *p += 1, *m += 3;
        else if (n <= 100) *m += 3;
    }
}

// This runs the opposite way to ScoreProcessor: a higher maximum throttle earns more, up to 5 of
// 5. A 0xFFFFFFFF maximum falls past 100 and is skipped without a separate check.
void ScoreProcessorLevel(DWORD x, DWORD n, float* p, float* m) {
    if (x <= 50) {
        if (n <= 5) *p += 1, *m += 5;
        else if (n <= 50) *p += 1.5f, *m += 5;
    } else if (x <= 100) {
        if (n <= 5) *p += 2, *m += 5;
        else if (n <= 50) *p += 3, *m += 5;
        else if (n <= 100) *p += 5, *m += 5;
    }
}

void ScoreBrightnessA(DWORD position, float* p, float* m) {
    int points = PointsA(position);
    if (points < 0) return;
    *p += float(points);
    *m += 7;
}

// Ambient-light control: the mean of the upper and lower positions' points, when both are scorable.
void ScoreAlsPair(BYTE upper, BYTE lower, float* p, float* m) {
    // For example, upper position 2 (5 points) and lower position 5 (2 points) add 3.5 against 7.
    int u = PointsA(upper), l = PointsA(lower);
    if (u < 0 || l < 0) return;
    *p += float(u + l) / 2;
    *m += 7;
}

// The percentage in fifths: products and quotients in single precision, the rounding addition in double.
WORD Level(float p, float m) {
    // When no setting was scorable, this returns 0 rather than dividing by zero.
    if (m == 0) return 0;
    float q = p * 100.0f;
    q = q / m;
    q = q / 20.0f;
    // Because p never exceeds m, the result runs from 0 to 5. For example, p = 10 and m = 14 gives
    // 1000 / 14 = 71.43, then 3.571, which rounds to 4.
    return WORD(static_cast<int>(static_cast<double>(q) + 0.5));
}

void ScoreTimeoutsAc(const KIVO_SCHEME_SETTINGS* s, float* p, float* m) {
    ScoreTimeout(s->dwVideoTimeoutAc, 2, p, m);
    ScoreTimeout(s->dwDiskTimeoutAc, 1, p, m);
    ScoreTimeout(s->dwStandbyTimeoutAc, 2, p, m);
    ScoreTimeout(s->dwHibernateTimeoutAc, 1, p, m);
}

}  // namespace

WORD KivoScoreLevel(const KIVO_SCHEME_SETTINGS* s) {
    float p = 0, m = 0;
    // Type 1 scores both AC and DC settings, while types 2 and 3 score AC only. Any other type
    // returns KIVOLEVEL_UNKNOWN without scoring.
    switch (s->dwMachineType) {
    case 1:
        ScoreTimeout(s->dwVideoTimeoutAc, 2, &p, &m);
        ScoreTimeout(s->dwVideoTimeoutDc, 2, &p, &m);
        ScoreTimeout(s->dwDiskTimeoutAc, 1, &p, &m);
        ScoreTimeout(s->dwDiskTimeoutDc, 1, &p, &m);
        ScoreTimeout(s->dwStandbyTimeoutAc, 2, &p, &m);
        ScoreTimeout(s->dwStandbyTimeoutDc, 2, &p, &m);
        ScoreTimeout(s->dwHibernateTimeoutAc, 1, &p, &m);
        ScoreTimeout(s->dwHibernateTimeoutDc, 1, &p, &m);
        ScoreProcessor(s->dwMaxThrottleAc, s->dwMinThrottleAc, &p, &m);
        ScoreProcessor(s->dwMaxThrottleDc, s->dwMinThrottleDc, &p, &m);
        if (s->bAlsEnable == 0) {
            ScoreBrightnessA(s->dwBrightnessAc, &p, &m);
            ScoreBrightnessA(s->dwBrightnessDc, &p, &m);
        } else {
            ScoreAlsPair(s->bAlsUpperAc, s->bAlsLowerAc, &p, &m);
            ScoreAlsPair(s->bAlsUpperDc, s->bAlsLowerDc, &p, &m);
        }
        break;
    case 2:
        ScoreTimeoutsAc(s, &p, &m);
        ScoreProcessor(s->dwMaxThrottleAc, s->dwMinThrottleAc, &p, &m);
        ScoreBrightnessA(s->dwBrightnessAc, &p, &m);
        break;
    case 3:
        ScoreTimeoutsAc(s, &p, &m);
        ScoreProcessor(s->dwMaxThrottleAc, s->dwMinThrottleAc, &p, &m);
        // Here dwBrightnessAc is read as an external monitor level through table B. Without that,
        // a fixed 3 of 7 is counted.
        if (s->dwMonitorBrightnessEnable == 1) {
            int points = PointsB(s->dwBrightnessAc);
            if (points >= 0) p += float(points), m += 7;
        } else {
            p += 3;
            m += 7;
        }
        break;
    default:
        return WORD(KIVOLEVEL_UNKNOWN);
    }
    return Level(p, m);
}

WORD KivoScoreProcessorLevel(const KIVO_SCHEME_SETTINGS* s) {
    float p = 0, m = 0;
    switch (s->dwMachineType) {
    case 1:
        ScoreProcessorLevel(s->dwMaxThrottleAc, s->dwMinThrottleAc, &p, &m);
        ScoreProcessorLevel(s->dwMaxThrottleDc, s->dwMinThrottleDc, &p, &m);
        break;
    case 2:
    case 3:
        ScoreProcessorLevel(s->dwMaxThrottleAc, s->dwMinThrottleAc, &p, &m);
        break;
    default:
        return WORD(KIVOLEVEL_UNKNOWN);
    }
    return Level(p, m);
}
