#ifndef UPGRADEDIALOGUE_H
#define UPGRADEDIALOGUE_H

#include "device/devicerules.h"

#include <QString>

// One firmware upgrade as the device hears it: PCFWUPGD, its 200, the upload, the check that the
// image went out whole, FWSTATUS and the verdict. It does no I/O and keeps no time: a front end
// tells it what went out under which client command id, each reply, the upload's end and the
// link's loss, does the action it asks for next and reads the outcome once it is decided.
//
// A reply counts only as the answer to its own command: one under another id, or under an id
// not yet told (read before its command went out), is ignored. What a code means is
// DeviceRules' business.
class UpgradeDialogue
{
public:
    enum class Action {
        None,
        SendRequest, // send PCFWUPGD and tell asked(Upgrade, id)
        StartUpload, // send the image and tell uploadStarted(id), or uploadStarted(0) if it can't
        SendStatus,  // send FWSTATUS and tell asked(Status, id)
        Finish,      // the outcome is decided; nothing more is sent for this upgrade
    };

    enum class Outcome {
        Undecided,
        Installed,        // FWSTATUS answered 214
        Rejected,         // FWSTATUS answered 213
        Refused,          // PCFWUPGD answered with anything but its 200, or not at all
        UnexpectedReply,  // FWSTATUS answered with neither verdict, or not at all
        UploadNotStarted, // the image could not be read for sending: nothing went out
        TransferFailed,   // the upload broke off or the device refused it
        UploadNotWhole,   // the upload ended, but the bytes sent are not the whole image
        LinkLost,         // the link went while PCFWUPGD or FWSTATUS was owed its answer
    };

    enum class UploadEnd {
        Whole,     // the device took it and every byte of the image went out
        BrokenOff, // the transfer failed or the device refused it
        NotWhole,  // the transfer ended, but bytes are missing or are not the planned image
    };

    // Asks for PCFWUPGD. Only an idle dialogue starts.
    void start();
    // The raw command the dialogue asked for went out under the client's command id.
    void asked(DeviceRules::Asked command, int id);
    // The upload it asked for was queued under id; 0 when it could not be.
    void uploadStarted(int id);
    // A reply read while the command with id was running.
    void reply(int id, int code, const QString &text);
    // The upload queued under id ended.
    void uploadEnded(int id, UploadEnd end);
    // The command under id is over: an answer it still owes will not come.
    void commandEnded(int id);
    // The control connection is gone.
    void linkLost();

    // What to do next, once; None when nothing is due.
    [[nodiscard]] Action takeAction();
    [[nodiscard]] bool hasAction() const { return next != Action::None; }

    [[nodiscard]] Outcome outcome() const { return result; }
    // The reply that decided the outcome; 0 and empty when none did.
    [[nodiscard]] int replyCode() const { return decidingCode; }
    [[nodiscard]] QString replyText() const { return decidingText; }
    // PCFWUPGD is asked for or awaits its answer: a second request would be a second upgrade.
    [[nodiscard]] bool requestOwed() const
    {
        return state == State::RequestDue || state == State::AwaitingAcceptance;
    }
    // FWSTATUS went out: from then on the device may be installing what it got.
    [[nodiscard]] bool statusAsked() const { return statusId != 0; }

private:
    enum class State {
        Idle,
        RequestDue,
        AwaitingAcceptance,
        UploadDue,
        Uploading,
        StatusDue,
        AwaitingVerdict,
        Decided,
    };

    void decide(Outcome decided, int code = 0, const QString &text = QString());

    State state = State::Idle;
    Action next = Action::None;
    Outcome result = Outcome::Undecided;
    int requestId = 0;
    int uploadId = 0;
    int statusId = 0;
    int decidingCode = 0;
    QString decidingText;
};

#endif // UPGRADEDIALOGUE_H
