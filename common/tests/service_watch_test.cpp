// CServiceWatch over a timeline of registrations and notices: when the service counts as lost, when a
// client registers again, and that it counts as back only once a notice arrives.
#include <gtest/gtest.h>

#include <vector>

#include "kivo/ServiceWatch.h"

namespace {

using Action = CServiceWatch::Action;

struct Step {
    ULONGLONG at;
    enum { kRegisterOk, kRegisterRefused, kNotice, kCheck } what;
    Action expected = Action::kNone;   // for kCheck
    bool receiving = false;            // after the step
};

void Play(CServiceWatch& w, const std::vector<Step>& steps) {
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << "at " << s.at);
        switch (s.what) {
            case Step::kRegisterOk: w.Registered(s.at, 7); break;
            case Step::kRegisterRefused: w.Registered(s.at, 0); break;
            case Step::kNotice: w.Notice(s.at); break;
            case Step::kCheck: EXPECT_EQ(int(s.expected), int(w.Check(s.at))); break;
        }
        EXPECT_EQ(s.receiving, w.Receiving());
    }
}

}  // namespace

TEST(ServiceWatch, LostAfterThreeSilentIntervalsThenRetriesUntilANoticeArrives) {
    CServiceWatch w(5000, 3000);   // lost after 15 s of silence
    EXPECT_EQ(15000u, w.SilenceLimitMs());
    Play(w, {
               {0, Step::kCheck, Action::kNone, false},   // nothing started yet
               {1000, Step::kRegisterOk},
               {1100, Step::kNotice, Action::kNone, true},
               {6100, Step::kNotice, Action::kNone, true},
               {21000, Step::kCheck, Action::kNone, true},   // 14.9 s of silence
               {21100, Step::kCheck, Action::kLost, false},
               {21200, Step::kRegisterRefused},              // the service is not there
               {22000, Step::kCheck, Action::kNone, false},
               {24200, Step::kCheck, Action::kRegister, false},
               {24300, Step::kRegisterOk},                   // registered, no notice yet
               {30000, Step::kCheck, Action::kNone, false},
               {39300, Step::kCheck, Action::kRegister, false},   // registered but silent: again
               {39400, Step::kRegisterOk},
               {39500, Step::kNotice, Action::kNone, true},
               {40000, Step::kCheck, Action::kNone, true},
           });
    EXPECT_FALSE(w.Lost());
}

TEST(ServiceWatch, RefusedRegistrationIsLostAndShortIntervalsKeepAFloor) {
    CServiceWatch w(200);   // at least 2 s of silence
    EXPECT_EQ(2000u, w.SilenceLimitMs());
    Play(w, {
               {0, Step::kRegisterRefused},
               {100, Step::kCheck, Action::kNone, false},
               {3000, Step::kCheck, Action::kRegister, false},
               {3001, Step::kRegisterOk},
               {3002, Step::kNotice, Action::kNone, true},
               {4900, Step::kCheck, Action::kNone, true},
               {5002, Step::kCheck, Action::kLost, false},
           });
    EXPECT_TRUE(w.Lost());
    // a notice without a registration (one still queued from before) does not end the loss
    w.Notice(5100);
    EXPECT_TRUE(w.Lost());
    EXPECT_FALSE(w.Receiving());
}
