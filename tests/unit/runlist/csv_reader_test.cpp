// The strict CSV reader: records and error texts, the same at every split of the input.
#include "runlist/csv_reader.hpp"

#include <gtest/gtest.h>

namespace tw::runlist {
namespace {

struct Outcome {
  std::vector<std::vector<std::string>> records;
  std::string error;  // "" when the stream ended cleanly
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  for (const auto& r : o.records) {
    os << "[";
    for (const auto& f : r) os << "<" << f << ">";
    os << "]";
  }
  return os << " error=" << o.error;
}

// Reads everything, feeding `piece` bytes at a time (0: all at once).
Outcome readAll(std::string_view text, std::size_t piece = 0, std::size_t maxRecord = 1 << 20) {
  CsvReader r(maxRecord);
  Outcome out;
  std::size_t pos = 0;
  std::string_view in;
  bool atEnd = false;
  for (;;) {
    if (in.empty() && !atEnd) {
      std::size_t n = piece == 0 ? text.size() : std::min(piece, text.size() - pos);
      in = text.substr(pos, n);
      pos += n;
      atEnd = pos == text.size();
    }
    switch (r.Next(in, atEnd)) {
      case CsvReader::Step::NeedMore:
        if (atEnd) {
          out.error = "NeedMore at end";
          return out;
        }
        break;
      case CsvReader::Step::Record: {
        std::vector<std::string> rec;
        for (std::size_t i = 0; i < r.FieldCount(); ++i) rec.emplace_back(r.Field(i));
        out.records.push_back(std::move(rec));
        break;
      }
      case CsvReader::Step::End:
        return out;
      case CsvReader::Step::Error:
        out.error = r.error().text();
        return out;
    }
  }
}

using Recs = std::vector<std::vector<std::string>>;

TEST(CsvReader, Records) {
  struct Case {
    std::string name, in;
    Outcome want;
  } cases[] = {
      {"plain", "a,b\n1,2\n", {Recs{{"a", "b"}, {"1", "2"}}, ""}},
      {"no final newline", "a,b\n1,2", {Recs{{"a", "b"}, {"1", "2"}}, ""}},
      {"CRLF", "a,b\r\n1,2\r\n", {Recs{{"a", "b"}, {"1", "2"}}, ""}},
      {"CR before the end is dropped", "a,b\r\n1,2\r", {Recs{{"a", "b"}, {"1", "2"}}, ""}},
      {"lone CR is data", "a\rb,c\n", {Recs{{"a\rb", "c"}}, ""}},
      {"empty lines skipped", "\n\na,b\n\r\n\n1,2\n\n", {Recs{{"a", "b"}, {"1", "2"}}, ""}},
      {"blank line is a record", "a\n \n", {Recs{{"a"}, {" "}}, ""}},
      {"empty fields", ",\n,\n", {Recs{{"", ""}, {"", ""}}, ""}},
      {"trailing comma at the end", "a,b\n1,", {Recs{{"a", "b"}, {"1", ""}}, ""}},
      {"quoted with comma and newline", "\"a,b\",\"c\nd\"\n", {Recs{{"a,b", "c\nd"}}, ""}},
      {"quoted CRLF becomes LF", "\"c\r\nd\",x\r\n", {Recs{{"c\nd", "x"}}, ""}},
      {"doubled quotes", "\"say \"\"hi\"\"\",\"\"\"\"\n", {Recs{{"say \"hi\"", "\""}}, ""}},
      {"quoted empty", "\"\",x", {Recs{{"", "x"}}, ""}},
      {"no trimming", " a , \"b\"x\n", {Recs{}, "parse error on line 1, column 6: bare \" in non-quoted field"}},
      {"empty input", "", {Recs{}, ""}},
      {"only empty lines", "\n\r\n\n", {Recs{}, ""}},
      {"bare quote", "a,b\nx,y\"z\n", {Recs{{"a", "b"}}, "parse error on line 2, column 4: bare \" in non-quoted field"}},
      {"text after closing quote", "a,b\n\"x\"y,z\n",
       {Recs{{"a", "b"}}, "parse error on line 2, column 3: extraneous or missing \" in quoted field"}},
      {"unterminated quote", "a,b\n\"x,y\n", {Recs{{"a", "b"}}, "parse error on line 2, column 6: extraneous or missing \" in quoted field"}},
      {"unterminated over lines", "\"ab\ncd", {Recs{}, "record on line 1; parse error on line 2, column 3: extraneous or missing \" in quoted field"}},
      {"bare quote after a multi-line field", "\"a\nb\",c\"d\n",
       {Recs{}, "record on line 1; parse error on line 2, column 5: bare \" in non-quoted field"}},
      {"fewer fields", "a,b,c\n1,2,3\n4,5\n", {Recs{{"a", "b", "c"}, {"1", "2", "3"}}, "record on line 3: wrong number of fields"}},
      {"more fields", "a\n\n1,2\n", {Recs{{"a"}}, "record on line 3: wrong number of fields"}},
      {"line numbers count skipped and quoted lines", "h\n\"x\ny\"\n\nq,r\n",
       {Recs{{"h"}, {"x\ny"}}, "record on line 5: wrong number of fields"}},
  };
  for (const auto& c : cases) {
    Outcome whole = readAll(c.in);
    EXPECT_EQ(whole, c.want) << c.name;
    for (std::size_t piece = 1; piece <= c.in.size(); ++piece)
      EXPECT_EQ(readAll(c.in, piece), c.want) << c.name << " in pieces of " << piece;
  }
}

TEST(CsvReader, ErrorsCarryTheirIdentity) {
  struct Case {
    std::string in;
    const ErrorIdentity* id;
  } cases[] = {
      {"a\n1,2\n", &ErrFieldCount},
      {"a\"b\n", &ErrBareQuote},
      {"\"a\"b\n", &ErrQuote},
      {"\"a", &ErrQuote},
  };
  for (const auto& c : cases) {
    CsvReader r;
    std::string_view in = c.in;
    CsvReader::Step s;
    while ((s = r.Next(in, true)) == CsvReader::Step::Record) {
    }
    ASSERT_EQ(s, CsvReader::Step::Error) << c.in;
    EXPECT_TRUE(is(r.error(), *c.id)) << c.in;
    EXPECT_EQ(r.Next(in, true), CsvReader::Step::Error);  // stays failed
  }
}

TEST(CsvReader, RecordLengthIsBounded) {
  std::string in = "h\nshort\n" + std::string(100, 'x') + "\n";
  auto o = readAll(in, 0, 50);
  EXPECT_EQ(o.records.size(), 2u);
  EXPECT_EQ(o.error, "record on line 3: record too long");
  auto q = readAll("h\n\"" + std::string(100, 'x') + "\"\n", 7, 50);
  EXPECT_EQ(q.error, "record on line 2: record too long");
}

}  // namespace
}  // namespace tw::runlist
