/*
 * Holds the SQL that adds one cost column to threads, run as version 5.
 */
#include "migration_texts.hpp"

namespace zephalt::core::migrations {

// Existing rows get NULL in the new column, which the CHECK admits. With a stored total of 500 and
// a newly reported 800, the turn's own cost is 300.
const std::string_view k0005ThreadCostBaseline =
    R"sql(-- Zephalt schema version 5: the agent's running cost total of a thread's agent session.
-- A released migration is never edited; every later change is a new migration with the next number.
--
-- The agent reports its cost as a running total of its session, which goes on across resumes and
-- restarts of the application. The last total seen for the stored session is kept, so each turn
-- adds only what it spent. NULL: no total seen for that session yet.
ALTER TABLE threads ADD COLUMN provider_cost_total_micros INTEGER
    CHECK (provider_cost_total_micros IS NULL OR provider_cost_total_micros >= 0);
)sql";

}  // namespace zephalt::core::migrations
