// The upgrade dialogue without any device: sequences of what went out, what came back, how the
// upload ended and the link's loss, and what the dialogue asks for after each and decides.
//
// Events, one per string:
//   start                     a press of Start Upgrade, a job begun
//   asked upgrade|status ID   PCFWUPGD or FWSTATUS went out under the client's command id
//   upload ID                 the image was queued under ID (0: it could not be read)
//   reply ID CODE             a reply read while the command under ID was running
//   upload-end ID whole|broken|short
//   ended ID                  the command under ID is over
//   link-lost

#include "device/upgradedialogue.h"

#include <QTest>

// Makes the enum known to Qt's meta-type system, through which the outcome column of the data
// table stores its values and QFETCH reads them back.
Q_DECLARE_METATYPE(UpgradeDialogue::Outcome)

namespace {

using O = UpgradeDialogue::Outcome;

// Turns an action into the word used in the "actions" column. None leaves the switch and gives a
// null string, which sequence() takes as "nothing was asked for after this event".
QString actionName(UpgradeDialogue::Action action)
{
    switch (action) {
    case UpgradeDialogue::Action::None:
        break;
    case UpgradeDialogue::Action::SendRequest:
        return QStringLiteral("PCFWUPGD");
    case UpgradeDialogue::Action::StartUpload:
        return QStringLiteral("upload");
    case UpgradeDialogue::Action::SendStatus:
        return QStringLiteral("FWSTATUS");
    case UpgradeDialogue::Action::Finish:
        return QStringLiteral("finish");
    }
    return QString();
}

// Translates one event string into one call on the dialogue. Words are taken by position and the
// count is not checked, so a new row must spell its events exactly as listed at the head of the
// file.
void apply(UpgradeDialogue &dialogue, const QString &event)
{
    const QStringList words = event.split(QLatin1Char(' '));
    const QString &verb = words.at(0);
    // Holds the id only for events that end in one, such as "upload 2" or "ended 2". For
    // "upload-end 2 whole" the last word gives 0, so that branch reads words.at(1) instead.
    const int id = words.size() > 1 ? words.last().toInt() : 0;
    if (verb == QLatin1String("start")) {
        dialogue.start();
    } else if (verb == QLatin1String("asked")) {
        // Any word other than "upgrade" is told to the dialogue as a status request.
        dialogue.asked(words.at(1) == QLatin1String("upgrade") ? DeviceRules::Asked::Upgrade
                                                               : DeviceRules::Asked::Status,
                       words.at(2).toInt());
    } else if (verb == QLatin1String("upload")) {
        dialogue.uploadStarted(id);
    } else if (verb == QLatin1String("reply")) {
        // The text is the same for every reply because the rows check the code that decided, never
        // the words that came with it.
        dialogue.reply(words.at(1).toInt(), words.at(2).toInt(), QStringLiteral("text"));
    } else if (verb == QLatin1String("upload-end")) {
        const QString &how = words.at(2);
        // "short" has no test of its own: whatever is neither "whole" nor "broken" becomes
        // NotWhole.
        dialogue.uploadEnded(words.at(1).toInt(), how == QLatin1String("whole")
                                                      ? UpgradeDialogue::UploadEnd::Whole
                                                  : how == QLatin1String("broken")
                                                      ? UpgradeDialogue::UploadEnd::BrokenOff
                                                      : UpgradeDialogue::UploadEnd::NotWhole);
    } else if (verb == QLatin1String("ended")) {
        dialogue.commandEnded(id);
    } else if (verb == QLatin1String("link-lost")) {
        dialogue.linkLost();
    } else {
        // QFAIL records the failure and leaves apply() alone; sequence() still goes on to its own
        // checks for the row.
        QFAIL(qPrintable(QStringLiteral("unknown event: ") + event));
    }
}

// The road to FWSTATUS under ids 1 (PCFWUPGD), 2 (the upload) and 3 (FWSTATUS).
QStringList toStatus()
{
    // Leaves the dialogue waiting for the answer to FWSTATUS. On the way it asks for three
    // actions: PCFWUPGD after "start", the upload after "reply 1 200" and FWSTATUS after
    // "upload-end 2 whole". The two "ended" events must add nothing, since their commands were
    // already answered.
    return {"start",    "asked upgrade 1",    "reply 1 200", "ended 1",
            "upload 2", "upload-end 2 whole", "ended 2",     "asked status 3"};
}

} // namespace

// Holds one table-driven test. Each row is a script of events with the actions, outcome, reply
// code and status flag expected at its end, and sequence() plays it on a dialogue of its own, so
// rows cannot influence one another.
class TestUpgradeDialogue : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test pairs this slot with sequence() by the _data suffix and calls it first to fill the
    // table; renaming one means renaming both.
    void sequence_data();
    void sequence();
};

// Values are streamed into a row in the order the columns are added here, and their types must
// match. Code 0 stands for an outcome that no reply decided.
void TestUpgradeDialogue::sequence_data()
{
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<QStringList>("actions"); // every action asked for, in order
    QTest::addColumn<O>("outcome");
    QTest::addColumn<int>("code"); // the reply that decided it
    QTest::addColumn<bool>("statusAsked");

    const QStringList finish{"finish"};
    // The actions of a run that got as far as FWSTATUS; rows that also reach an outcome append
    // finish.
    const QStringList throughStatus{"PCFWUPGD", "upload", "FWSTATUS"};

    // The 150 is preliminary and leaves the dialogue waiting; the 214 decides. "ended 3" then
    // comes after the decision and must neither ask for a second finish nor change the code.
    QTest::newRow("214: installed")
        << toStatus() + QStringList{"reply 3 150", "reply 3 214", "ended 3"}
        << throughStatus + finish << O::Installed << 214 << true;
    // The verdict counts as soon as the reply is read, without waiting for the command to be over.
    QTest::newRow("213: rejected") << toStatus() + QStringList{"reply 3 213"}
                                   << throughStatus + finish << O::Rejected << 213 << true;
    QTest::newRow("preliminaries before the 200")
        << QStringList{"start", "asked upgrade 1", "reply 1 150", "reply 1 120", "reply 1 200"}
        << QStringList{"PCFWUPGD", "upload"} << O::Undecided << 0 << false;
    QTest::newRow("550 to PCFWUPGD: refused")
        << QStringList{"start", "asked upgrade 1", "reply 1 550", "ended 1"}
        << QStringList{"PCFWUPGD", "finish"} << O::Refused << 550 << false;
    // 214 means installed only as an answer to FWSTATUS. Under the id of PCFWUPGD it is one more
    // reply that is not the 200, so the outcome is Refused with code 214.
    QTest::newRow("214 to PCFWUPGD is no verdict")
        << QStringList{"start", "asked upgrade 1", "reply 1 214"}
        << QStringList{"PCFWUPGD", "finish"} << O::Refused << 214 << false;
    // A preliminary reply is not an answer, so the command's end closes the dialogue as refused,
    // and the code stays 0 rather than 150.
    QTest::newRow("PCFWUPGD over without a reply")
        << QStringList{"start", "asked upgrade 1", "reply 1 150", "ended 1"}
        << QStringList{"PCFWUPGD", "finish"} << O::Refused << 0 << false;
    // The 200 that started the upload earlier must not start another here. It settles the outcome
    // at once, so the 214 behind it changes neither outcome nor code.
    QTest::newRow("200 to FWSTATUS sends nothing again")
        << toStatus() + QStringList{"reply 3 200", "reply 3 214"} << throughStatus + finish
        << O::UnexpectedReply << 200 << true;
    QTest::newRow("unexpected code to FWSTATUS")
        << toStatus() + QStringList{"reply 3 502"} << throughStatus + finish << O::UnexpectedReply
        << 502 << true;
    QTest::newRow("FWSTATUS over without a reply")
        << toStatus() + QStringList{"ended 3"} << throughStatus + finish << O::UnexpectedReply << 0
        << true;
    // Starts arrive before the request went out and again while it runs; the action list still
    // holds PCFWUPGD once.
    QTest::newRow("a second start is no second request")
        << QStringList{"start", "start", "asked upgrade 1", "start", "reply 1 550"}
        << QStringList{"PCFWUPGD", "finish"} << O::Refused << 550 << false;

    // A reply counts only as the answer to its own command.
    QTest::newRow("200 read before PCFWUPGD went out")
        << QStringList{"start", "reply 1 200", "asked upgrade 1", "reply 1 550"}
        << QStringList{"PCFWUPGD", "finish"} << O::Refused << 550 << false;
    // Ids 3 and 5 lie on either side of the real id 4, so a comparison by order instead of
    // equality would let one of them through.
    QTest::newRow("200 under another command's id")
        << QStringList{"start", "asked upgrade 4", "reply 3 200", "reply 5 200", "ended 4"}
        << QStringList{"PCFWUPGD", "finish"} << O::Refused << 0 << false;
    // Id 3 becomes the dialogue's own only with "asked status 3". The 214 read before that is
    // dropped, and the 213 read after it decides.
    QTest::newRow("214 read before FWSTATUS went out")
        << QStringList{"start",          "asked upgrade 1",    "reply 1 200",
                       "upload 2",       "upload-end 2 whole", "reply 3 214",
                       "asked status 3", "reply 3 213"}
        << throughStatus + finish << O::Rejected << 213 << true;
    QTest::newRow("214 to older ids while FWSTATUS waits")
        << toStatus() + QStringList{"reply 1 214", "reply 2 214", "reply 3 213"}
        << throughStatus + finish << O::Rejected << 213 << true;
    // While PCFWUPGD is awaited, a status request does not bind its id, so the 200 under 1 is
    // ignored. Id 2 is bound by the right kind of request, and its 200 asks for the upload.
    QTest::newRow("FWSTATUS told as PCFWUPGD is not the request")
        << QStringList{"start", "asked status 1", "reply 1 200", "asked upgrade 2", "reply 2 200"}
        << QStringList{"PCFWUPGD", "upload"} << O::Undecided << 0 << false;

    // The upload's end.
    QTest::newRow("upload broken off")
        << QStringList{"start", "asked upgrade 1", "reply 1 200", "upload 2", "upload-end 2 broken"}
        << QStringList{"PCFWUPGD", "upload", "finish"} << O::TransferFailed << 0 << false;
    QTest::newRow("bytes short: no FWSTATUS")
        << QStringList{"start", "asked upgrade 1", "reply 1 200", "upload 2", "upload-end 2 short"}
        << QStringList{"PCFWUPGD", "upload", "finish"} << O::UploadNotWhole << 0 << false;
    QTest::newRow("image unreadable: nothing sent")
        << QStringList{"start", "asked upgrade 1", "reply 1 200", "upload 0"}
        << QStringList{"PCFWUPGD", "upload", "finish"} << O::UploadNotStarted << 0 << false;
    // Upload 7 is not the one queued, so its broken end is ignored; the whole end of upload 2
    // still leads on to FWSTATUS.
    QTest::newRow("another upload's end")
        << QStringList{"start",    "asked upgrade 1",     "reply 1 200",
                       "upload 2", "upload-end 7 broken", "upload-end 2 whole"}
        << throughStatus << O::Undecided << 0 << false;

    // The link's loss.
    QTest::newRow("link lost awaiting PCFWUPGD's answer")
        << QStringList{"start", "asked upgrade 1", "reply 1 150", "link-lost", "reply 1 200"}
        << QStringList{"PCFWUPGD", "finish"} << O::LinkLost << 0 << false;
    // Losing the link while the image is on its way is reported as a failed transfer, not as
    // LinkLost, which is kept for the waits before and after the upload.
    QTest::newRow("link lost during the upload")
        << QStringList{"start", "asked upgrade 1", "reply 1 200", "upload 2", "link-lost"}
        << QStringList{"PCFWUPGD", "upload", "finish"} << O::TransferFailed << 0 << false;
    // FWSTATUS was asked for but never reported as sent when the link went, so statusAsked is
    // false, and the late "asked status 3" must not turn it true.
    QTest::newRow("link lost before FWSTATUS went out")
        << QStringList{"start",          "asked upgrade 1",    "reply 1 200",
                       "upload 2",       "upload-end 2 whole", "link-lost",
                       "asked status 3", "reply 3 214"}
        << throughStatus + finish << O::LinkLost << 0 << false;
    QTest::newRow("link lost after FWSTATUS")
        << toStatus() + QStringList{"link-lost", "reply 3 214"} << throughStatus + finish
        << O::LinkLost << 0 << true;
    // An outcome once reached is final: Installed with 214 survives both the link's loss and the
    // command's end.
    QTest::newRow("the verdict stands when the link goes")
        << toStatus() + QStringList{"reply 3 214", "link-lost", "ended 3"} << throughStatus + finish
        << O::Installed << 214 << true;
}

void TestUpgradeDialogue::sequence()
{
    QFETCH(QStringList, events);
    QFETCH(QStringList, actions);
    QFETCH(O, outcome);
    QFETCH(int, code);
    QFETCH(bool, statusAsked);

    UpgradeDialogue dialogue;
    QStringList asked;
    for (const QString &event : std::as_const(events)) {
        // The action is taken after every event, as a caller would do, so one left over cannot be
        // credited to a later event.
        apply(dialogue, event);
        // One action at most per event, and once only.
        const QString action = actionName(dialogue.takeAction());
        // Fails if taking an action leaves another one, or the same one, pending.
        QVERIFY(!dialogue.hasAction());
        if (!action.isEmpty())
            asked << action + QStringLiteral(" after ") + event;
    }
    // Each entry reads like "upload after reply 1 200". The part before " after " is compared with
    // the row, while the full entries go into the failure message to show which event caused a
    // wrong action.
    QStringList names;
    for (const QString &line : std::as_const(asked))
        names << line.section(QStringLiteral(" after "), 0, 0);
    QVERIFY2(names == actions, qPrintable(asked.join(QStringLiteral("; "))));
    QCOMPARE(dialogue.outcome(), outcome);
    QCOMPARE(dialogue.replyCode(), code);
    QCOMPARE(dialogue.statusAsked(), statusAsked);
}

// Runs on a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestUpgradeDialogue)
#include "tst_upgradedialogue.moc"
