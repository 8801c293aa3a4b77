// Pieces of the store shared between its source files; not for other users.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "ics/ics.h"
#include "store/calendar_store.h"

namespace orrery {

// Advisory lock key that serialises schema creation and the configuration
// mirror between instances starting at once ("orrery" in ASCII).
inline constexpr int64_t kStartLockKey = 0x6f72726572790001;

// The text to store as a user's password: the command's output or the
// configured value, hashed unless it already starts with "$2". When it was
// hashed and clearText is given, the value before hashing goes there.
Result<std::string> resolvePassword(const User& user,
                                    std::optional<std::string>* clearText = nullptr);

// bcrypt "$2a$" hash with a fresh random salt. Error: "bcrypt: password
// length exceeds 72 bytes".
Result<std::string> bcryptHash(std::string_view password, int cost);
// Constant-time comparison of the password with a stored bcrypt hash; false
// for anything that is no bcrypt hash.
bool bcryptMatches(std::string_view storedHash, std::string_view password);

// Runs `bash -c command` from the search path and gives its standard output.
// Errors read "exit status N", "signal: <name>" or the start failure.
Result<std::string> runPasswordCommand(std::string_view command);
// Removes Unicode white space at both ends.
std::string_view trimSpace(std::string_view text);

// One stored object as read from calendar_objects; the texts belong to the
// statement's result or to the caller's copy, which must outlive the row.
struct StoredRow {
  std::string_view path, data, etag;
  // data is what the current writer wrote for this very version, so it
  // reads back and writes again to the same bytes.
  bool asWritten = false;
  // The database found that the query holds for the owner's view.
  bool queryHolds = false;
};

// The privacy filter's view for a reader who is not the owner; nullopt when
// nothing is visible.
std::optional<IcsComponent> filterForOtherReader(IcsComponent calendar,
                                                 std::string_view redactionText);
// True when the filter above leaves nothing of it visible.
bool hiddenFromOtherReaders(const IcsComponent& calendar);
// True when it leaves the calendar exactly as it is.
bool seenWholeByOtherReaders(const IcsComponent& calendar);
// Unicode simple upper-case mapping, character by character.
std::string upperCase(std::string_view text);

// A parsed If-Match / If-None-Match value.
struct TagCondition {
  bool present = false;  // the header was sent
  bool any = false;      // "*"
  std::vector<std::string> strongTags;  // opaque parts of strong tags
  std::vector<std::string> allTags;     // opaque parts of all tags, weak included
};
TagCondition parseTagCondition(std::string_view header);

// A candidate query's time bound as timestamptz text; open and
// out-of-range bounds are infinite.
std::string candidateBound(const std::optional<UtcTime>& t, bool isEnd);
// An object's pre-selection values as the database reads them.
struct PreselectionText {
  std::string types, first, last;
};
PreselectionText preselectionText(const IcsComponent& calendar);

// A fresh entity tag for one write: 128 random bits as 32 hex digits, so it
// tells nothing about the text and differs between writes of the same text.
Result<std::string> newEntityTag();

}  // namespace orrery
