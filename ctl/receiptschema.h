#ifndef RECEIPTSCHEMA_H
#define RECEIPTSCHEMA_H

#include <QLatin1String>

// The layout of the JSON Lines receipts: what the writer puts in each line and what the readers
// look for, under one version. A change of a field's name or meaning is a new version; readers
// refuse a line of a version they do not know rather than guess at its words.
namespace ReceiptSchema {

// Every line carries it in `schema`. A line without it is of version 1: zelkorctl wrote no
// `schema` before its first layout gained one.
inline constexpr int version = 1;

namespace Event {
inline constexpr QLatin1String progress{"progress"};
inline constexpr QLatin1String result{"result"};
inline constexpr QLatin1String summary{"summary"};
} // namespace Event

namespace Field {
// Every line: `event` first, `schema` second.
inline constexpr QLatin1String event{"event"};
inline constexpr QLatin1String schema{"schema"};
// Progress and result lines.
inline constexpr QLatin1String device{"device"};
inline constexpr QLatin1String bytes{"bytes"};
inline constexpr QLatin1String total{"total"};
// Result lines; `command`, `ok` also in the summary.
inline constexpr QLatin1String command{"command"};
inline constexpr QLatin1String ok{"ok"};
inline constexpr QLatin1String outcome{"outcome"};
inline constexpr QLatin1String reply{"reply"};
inline constexpr QLatin1String text{"text"};
inline constexpr QLatin1String detail{"detail"};
inline constexpr QLatin1String started{"started"};
inline constexpr QLatin1String seconds{"seconds"};
inline constexpr QLatin1String attempts{"attempts"};
inline constexpr QLatin1String firmware{"firmware"};
inline constexpr QLatin1String size{"size"};
inline constexpr QLatin1String sha256{"sha256"};
inline constexpr QLatin1String file{"file"};
inline constexpr QLatin1String matched{"matched"};
inline constexpr QLatin1String installedAt{"installed_at"};
// The summary line.
inline constexpr QLatin1String version{"version"};
inline constexpr QLatin1String devices{"devices"};
inline constexpr QLatin1String failed{"failed"};
inline constexpr QLatin1String skipped{"skipped"};
inline constexpr QLatin1String stopped{"stopped"};
inline constexpr QLatin1String status{"status"};
inline constexpr QLatin1String exitStatus{"exit"};
} // namespace Field

} // namespace ReceiptSchema

#endif // RECEIPTSCHEMA_H
