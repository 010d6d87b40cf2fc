#pragma once
// Checks numbers in a /stats document as a table: one dotted path and its
// expected value per line, every mismatch reported by its path.
#include <cstdint>
#include <initializer_list>
#include <source_location>
#include <string_view>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "support/http_client.hpp"

namespace brenvik::testing {

// What json_at reads for a path that is not in the document.
inline constexpr std::int64_t kAbsent = -1;

struct StatsField {
  std::string_view path;  // e.g. "remote.requests", "per_model.gpt-x.input_tokens"
  std::int64_t value;     // kAbsent: the path must not be there
};

// A failure names the path and points at the caller's line.
inline void expect_stats(const boost::json::value& stats, std::initializer_list<StatsField> fields,
                         std::source_location where = std::source_location::current()) {
  const ::testing::ScopedTrace trace(where.file_name(), static_cast<int>(where.line()), "expect_stats");
  for (const StatsField& field : fields) {
    EXPECT_EQ(json_at(stats, field.path), field.value) << "/stats " << field.path;
  }
}

}  // namespace brenvik::testing
