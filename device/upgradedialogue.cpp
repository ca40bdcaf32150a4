/*
 * Steps one upgrade through its states as the front end reports events, and leaves at most one
 * action waiting for takeAction(). Each event is checked against the current state, and replies
 * and endings also against the id stored for that step, so late or foreign ones change nothing.
 * Every ending goes through decide(), and no event leads out of the decided state.
 */
#include "upgradedialogue.h"

void UpgradeDialogue::start()
{
    if (state != State::Idle)
        return;
    state = State::RequestDue;
    next = Action::SendRequest;
}

void UpgradeDialogue::asked(DeviceRules::Asked command, int id)
{
    // Zero is the mark for "not sent"; storing it would leave statusAsked() false while a verdict
    // is awaited.
    if (id == 0)
        return;
    if (state == State::RequestDue && command == DeviceRules::Asked::Upgrade) {
        requestId = id;
        state = State::AwaitingAcceptance;
    } else if (state == State::StatusDue && command == DeviceRules::Asked::Status) {
        statusId = id;
        state = State::AwaitingVerdict;
    }
}

void UpgradeDialogue::uploadStarted(int id)
{
    if (state != State::UploadDue)
        return;
    if (id == 0) {
        decide(Outcome::UploadNotStarted);
        return;
    }
    uploadId = id;
    state = State::Uploading;
}

void UpgradeDialogue::reply(int id, int code, const QString &text)
{
    if (state == State::AwaitingAcceptance && id == requestId) {
        switch (DeviceRules::replyMeaning(DeviceRules::Asked::Upgrade, code)) {
        case DeviceRules::Meaning::UploadOpens:
            state = State::UploadDue;
            next = Action::StartUpload;
            return;
        // The state and id stay as they are, so a later reply to the same command can still
        // decide.
        case DeviceRules::Meaning::Pending:
            return;
        default:
            decide(Outcome::Refused, code, text);
            return;
        }
    }
    if (state == State::AwaitingVerdict && id == statusId) {
        switch (DeviceRules::replyMeaning(DeviceRules::Asked::Status, code)) {
        case DeviceRules::Meaning::Installed:
            decide(Outcome::Installed, code, text);
            return;
        case DeviceRules::Meaning::NotInstalled:
            decide(Outcome::Rejected, code, text);
            return;
        case DeviceRules::Meaning::Pending:
            return;
        default:
            // Nothing is sent again: a second FWSTATUS could not tell which answer is whose.
            decide(Outcome::UnexpectedReply, code, text);
            return;
        }
    }
}

void UpgradeDialogue::uploadEnded(int id, UploadEnd end)
{
    if (state != State::Uploading || id != uploadId)
        return;
    switch (end) {
    case UploadEnd::Whole:
        state = State::StatusDue;
        next = Action::SendStatus;
        return;
    case UploadEnd::BrokenOff:
        decide(Outcome::TransferFailed);
        return;
    case UploadEnd::NotWhole:
        decide(Outcome::UploadNotWhole);
        return;
    }
}

void UpgradeDialogue::commandEnded(int id)
{
    // A command that was accepted has already moved the state on, so its normal end matches
    // neither branch.
    if (state == State::AwaitingAcceptance && id == requestId)
        decide(Outcome::Refused);
    else if (state == State::AwaitingVerdict && id == statusId)
        decide(Outcome::UnexpectedReply);
}

void UpgradeDialogue::linkLost()
{
    switch (state) {
    case State::Idle:
    case State::Decided:
        return;
    // From acceptance until the upload ends, a lost link counts as a failed transfer; before and
    // after, as a lost link.
    case State::UploadDue:
    case State::Uploading:
        decide(Outcome::TransferFailed);
        return;
    case State::RequestDue:
    case State::AwaitingAcceptance:
    case State::StatusDue:
    case State::AwaitingVerdict:
        decide(Outcome::LinkLost);
        return;
    }
}

UpgradeDialogue::Action UpgradeDialogue::takeAction()
{
    const Action action = next;
    // Cleared on reading, so a front end that polls repeatedly does not send the same command
    // twice.
    next = Action::None;
    return action;
}

void UpgradeDialogue::decide(Outcome decided, int code, const QString &text)
{
    state = State::Decided;
    result = decided;
    decidingCode = code;
    decidingText = text;
    // Replaces an action not yet taken: if the link goes before SendRequest is fetched, only
    // Finish comes out.
    next = Action::Finish;
}
