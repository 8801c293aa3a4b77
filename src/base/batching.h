// How large reads are cut up, from the database to the answer's bytes.
//
// A multiget is fetched kHrefsPerFetch hrefs at a time, one statement per
// calendar among them, with up to kFetchesInFlight such fetches running
// (each on its own connection) while the earliest is answered. A listing's rows are turned into trees (parsed and
// privacy-filtered) kRowsPerBatch at a time, so that only one batch of trees
// is alive in the store; the protocol layer then builds kResponsesPerBatch
// responses at a time on other threads while the store reads on, and writes
// them into pieces of kPieceBytes. The memory a large report holds is
// therefore about one batch of trees, one batch of responses and the pieces
// written so far; the "min per thread" sizes keep small batches on the
// caller's thread, where spreading them would cost more than it saves.
//
// A multistatus document up to kHeldAnswerBytes is held whole and answered
// with its length; a larger one is sent while it is written, a piece at a
// time, so the pieces held stay at about one. A multiget that names an href
// again answers it from the response written the first time, while the
// responses kept for later repeats stay within kRepeatKeepBytes (beyond
// that a repeat is fetched again).
#pragma once

#include <cstddef>

namespace orrery {

inline constexpr size_t kHrefsPerFetch = 512;
inline constexpr size_t kFetchesInFlight = 3;
inline constexpr size_t kRowsPerBatch = 512;
inline constexpr size_t kMinRowsPerThread = 32;
inline constexpr size_t kResponsesPerBatch = 256;
inline constexpr size_t kMinResponsesPerThread = 16;
inline constexpr size_t kPieceBytes = size_t{1} << 20;
inline constexpr size_t kHeldAnswerBytes = size_t{1} << 20;
inline constexpr size_t kRepeatKeepBytes = size_t{16} << 20;

}  // namespace orrery
