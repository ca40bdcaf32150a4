#ifndef RAWCOMMANDLEDGER_H
#define RAWCOMMANDLEDGER_H

#include "device/devicerules.h"

#include <map>
#include <optional>

// Which queued raw command is which, by the client's command id: a reply is read as the answer
// to the command that is running, never by its code alone.
class RawCommandLedger
{
public:
    void record(int id, DeviceRules::Asked asked) { entries[id] = asked; }
    [[nodiscard]] std::optional<DeviceRules::Asked> find(int id) const
    {
        const auto found = entries.find(id);
        if (found == entries.end())
            return std::nullopt;
        return found->second;
    }
    // Its replies have all arrived once the command finished.
    void forget(int id) { entries.erase(id); }
    void clear() { entries.clear(); }

private:
    std::map<int, DeviceRules::Asked> entries;
};

#endif // RAWCOMMANDLEDGER_H
