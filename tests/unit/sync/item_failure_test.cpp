// The rule that tells a failure of one item (skipped, the pass goes on) from a failure of the
// pass: it reads the kind, the status and the system call's cause, never the text.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "error.h"
#include "sync/execute.h"

namespace tolvrane {
namespace {

struct Case {
  const char* label;
  AppError error;
  bool item;
};

TEST(ItemFailure, TheKindStatusAndCauseDecideNeverTheText) {
  const std::vector<Case> cases = {
      {"403 on one item", AppError::read_only(), true},
      {"405 or 412", AppError::already_exists(), true},
      {"409", AppError::missing_parent(), true},
      {"414 URI too long", AppError::http(414), true},
      {"422", AppError::http(422), true},
      {"408 time-out", AppError::http(408), false},
      {"429 too many requests", AppError::http(429), false},
      {"500", AppError::http(500), false},
      {"unauthorized", AppError::unauthorized(), false},
      {"quota", AppError::quota_exceeded(), false},
      {"network", AppError::network("error sending request"), false},
      {"protocol", AppError::protocol("chemin distant invalide : /Z/a\\b"), false},
      {"state", AppError::state("database is locked"), false},
      {"store cleared", AppError::cleared_during_pass(), false},
      {"name too long", AppError::system("lecture de /r/x", ENAMETOOLONG), true},
      {"name not representable", AppError::system("création de /r/x", EILSEQ), true},
      {"name taken", AppError::system("création de /r/x", EEXIST), true},
      {"parent is a file", AppError::system("création de /r/x", ENOTDIR), true},
      {"no right", AppError::system("écriture de /r/x", EACCES), true},
      {"an input/output error", AppError::system("écriture de /r/x", EIO), false},
      {"the local folder gone", AppError::system("lecture de /r", ENOENT), false},
      {"no room left for this file", AppError::system("écriture de /r/x", ENOSPC), true},
      {"over the local quota", AppError::system("écriture de /r/x", EDQUOT), true},
      {"too large for the file system", AppError::system("écriture de /r/x", EFBIG), true},
      // Only the zone answering tells these from the whole drive's failure.
      {"404", AppError::not_found(), false},
      {"503", AppError::http(503), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_item_failure(c.error), c.item) << c.label << ": " << c.error.debug();
  }
}

// A transport error too: a body cut short or a redirect refused for one file, unless the zone
// fails as well (the network gone).
TEST(ItemFailure, A404AServerErrorOrATransportErrorMayBeTheItemsAndNothingElseIs) {
  for (const AppError& maybe : {AppError::not_found(), AppError::http(500), AppError::http(502), AppError::http(599),
                                AppError::network("reset")}) {
    EXPECT_TRUE(may_be_item_failure(maybe)) << maybe.debug();
  }
  for (const AppError& not_so : {AppError::http(400), AppError::http(429), AppError::http(600),
                                 AppError::unauthorized(), AppError::quota_exceeded(),
                                 AppError::protocol("x"), AppError::system("écriture de /r/x", ENOSPC)}) {
    EXPECT_FALSE(may_be_item_failure(not_so)) << not_so.debug();
  }
}

// The texts of every item failure of a system call, changed (another wording, another language,
// a library that words the system's message differently): the item is still skipped. And the
// old texts themselves, written without the cause, no longer count.
TEST(ItemFailure, AnItemFailureWordedOtherwiseIsStillSkipped) {
  for (int err : {ENAMETOOLONG, EILSEQ, EINVAL, EEXIST, ENOTDIR, EISDIR, EACCES, EPERM, ETXTBSY, ENOSPC, EDQUOT, EFBIG}) {
    const AppError reworded = AppError::system("impossible d'écrire ce fichier, voyez-vous", err);
    EXPECT_TRUE(is_item_failure(reworded)) << reworded.debug();
    const AppError with_a_code = AppError::system("x", std::error_code(err, std::generic_category()));
    EXPECT_TRUE(is_item_failure(with_a_code)) << with_a_code.debug();
    const AppError text_only = AppError::other("lecture de /r/x : " + std::system_category().message(err));
    EXPECT_FALSE(is_item_failure(text_only)) << text_only.debug();
  }
}

}  // namespace
}  // namespace tolvrane
