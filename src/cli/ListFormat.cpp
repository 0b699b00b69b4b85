/*
 * Turns one attached interface, as `list` found it, into a text line or a JSON object, and derives
 * its exit code. Both writers tell apart an interface that was not opened, one that opened but
 * gave no identity, and one that gave it. Outside text goes through the display helpers on the
 * line but is handed over as it is in the JSON. The shared-serial note is worked out from the
 * whole set of boards and reaches both writers through the entry.
 */
#include "cli/ListFormat.h"

#include "cli/ExitCodes.h"
#include "cli/OutputText.h"
#include "device/Release.h"
#include "update/UpdateResult.h"

#include <array>

namespace kestrel::cli {

std::string SharedSerialNote(const BoardInfo& board, const std::vector<BoardInfo>& boards)
{
    if (board.serialNumber.empty()) {
        return {};
    }
    std::vector<std::string> places;
    // The board is expected among `boards` and so counts itself: one match means the serial is not
    // shared, and it takes two places to make a note.
    for (const BoardInfo& other : boards) {
        if (other.serialNumber == board.serialNumber) {
            places.push_back(other.port.empty() ? other.path : other.port);
        }
    }
    if (places.size() < 2) {
        return {};
    }
    // The table starts at two: 2 places take index 0, "two"; 5 take index 3, "five"; 6 give index
    // 4, past the end, and are written as "6".
    static constexpr std::array<const char*, 4> COUNTS{"two", "three", "four", "five"};
    std::string note =
        "serial " + board.serialNumber + " is on " +
        (places.size() - 2 < COUNTS.size() ? COUNTS[places.size() - 2] : std::to_string(places.size())) +
        " boards: ";
    for (std::size_t i = 0; i < places.size(); ++i) {
        note += (i > 0 ? ", " : "") + places[i];
    }
    return note;
}

int ListedInterface::ExitCode() const noexcept
{
    switch (status) {
    case Discovery::Status::NoAccess:
        return ExitCodeOf(UpdateOutcome::NoAccess);
    case Discovery::Status::NotFound:
        return ExitCodeOf(UpdateOutcome::NoDevice);
    case Discovery::Status::Found:
        break;
    }
    // An interface that opened but gave no identity still counts as a failure: its version could
    // not be read.
    return identity ? EXIT_OK : ExitCodeOf(UpdateOutcome::VersionReadError);
}

std::string ListedLine(const ListedInterface& entry)
{
    std::string line = Shown(entry.board.path);
    line += "  " + BoardWords(entry.board);
    switch (entry.status) {
    // FixLines begins with a line break, so it has to come last; text added after it would land
    // below the board's own line.
    case Discovery::Status::NoAccess:
        return line + "  cannot be opened: " + OneLine(entry.failure.Describe()) +
               FixLines(entry.board.path, entry.failure);
    case Discovery::Status::NotFound:
        return line + "  gone before it could be opened";
    case Discovery::Status::Found:
        break;
    }
    // The lines below dereference the identity and rely on this return.
    if (!entry.identity) {
        return line + "  no answer to read-version";
    }
    if (!entry.sharedSerial.empty()) {
        line += "  (" + OneLine(entry.sharedSerial) + ")";
    }
    line += "  product " + HexWord(entry.identity->productCode);
    if (!entry.identity->IsKestrel()) {
        line += " (not a Kestrel's)";
    }
    return line + "  release " + FormatVersionText(entry.identity->release) + " (image " +
           FormatVersionText(entry.imageRelease) + ")";
}

nlohmann::json ListedJson(const ListedInterface& entry)
{
    // A board that opened but did not answer shows as canOpen true with productCode and release
    // null.
    nlohmann::json object{
        {"path", entry.board.path},
        {"serialNumber", OrNull(entry.board.serialNumber)},
        {"port", PortJson(entry.board)},
        {"canOpen", entry.Opened()},
        {"productCode", entry.identity ? nlohmann::json(HexWord(entry.identity->productCode)) : nullptr},
        {"release", entry.identity ? nlohmann::json(FormatVersionText(entry.identity->release)) : nullptr},
        {"imageRelease", FormatVersionText(entry.imageRelease)},
        {"exitCode", entry.ExitCode()},
    };
    if (!entry.sharedSerial.empty()) {
        object["sharedSerial"] = entry.sharedSerial;
    }
    if (!entry.Opened()) {
        object["reason"] = entry.status == Discovery::Status::NoAccess
                               ? entry.failure.Describe()
                               : std::string("gone before it could be opened");
        if (const std::string fix = AccessFix(entry.board.path, entry.failure); !fix.empty()) {
            object["fix"] = fix;
        }
    }
    return object;
}

}  // namespace kestrel::cli
