// The window's progress dialog for long work: shown only after the delay, modal, without a way
// to cancel, and gone before the outcome's message.

#include <QProgressDialog>
#include <QPushButton>

#include <gtest/gtest.h>

#include "Unit1.h"
#include "application.h"
#include "gui_support.h"
#include "messageboxes.h"

namespace quorvane::test {
namespace {

TEST(Progress, ShownForLongWorkModalWithoutCancelAndClosedBeforeTheMessage) {
    TForm1 form;
    ShowAndActivate(&form);

    TMessageBoxReporter patient(TApplication::CurrentTitle(), std::chrono::minutes(1));
    patient.ShowProgress(10, 100);
    EXPECT_EQ(patient.ProgressDialog(), nullptr) << "short work shows no dialog";

    TMessageBoxReporter reporter(TApplication::CurrentTitle(), std::chrono::milliseconds(0));
    reporter.ShowProgress(250, 1000);
    QProgressDialog* dialog = reporter.ProgressDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(dialog->findChild<QPushButton*>(), nullptr) << "no cancel button";
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Quorvane"));
    EXPECT_EQ(dialog->value(), 250);
    reporter.ShowProgress(1000, 1000);
    EXPECT_EQ(dialog->value(), 1000);

    const auto seen = DriveModals(
        [&] { reporter.ShowMessage(Outcome::Success, OutcomeMessage(Outcome::Success)); },
        {PressOk()});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, "QMessageBox");
    EXPECT_EQ(reporter.ProgressDialog(), nullptr);
}

// A note beside a success (a signed archive that grows) shows under the success message, in the
// same box.
TEST(Progress, ANoteShowsUnderTheSuccessMessage) {
    TForm1 form;
    ShowAndActivate(&form);
    TMessageBoxReporter reporter(TApplication::CurrentTitle());
    reporter.ShowNote("注意：说明");
    const auto seen = DriveModals(
        [&] { reporter.ShowMessage(Outcome::Success, OutcomeMessage(Outcome::Success)); },
        {PressOk()});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].text, QStringLiteral("操作成功，建立游戏即可看到效果。\n\n注意：说明"));
}

}  // namespace
}  // namespace quorvane::test
