/*
 * Decodes and encodes a sample record through the codec's ObjectReader and ObjectWriter. Sample
 * mixes required and optional fields, a list of nested records, a timestamp and a free-form
 * payload, so one type reaches the different field paths. Failures are compared by their full
 * message, and a round trip through encode and decode must give back an equal record.
 */
#include "platform/json/codec.h"

#include <gtest/gtest.h>

namespace vorantide::platform::json {
namespace {

struct Inner {
  std::string name;
  static Inner decode(const ObjectReader& in) { return {in.required<std::string>("name")}; }
  void encode(ObjectWriter& out) const { out.field("name", name); }
  bool operator==(const Inner&) const = default;
};

struct Sample {
  std::string title;
  bool flag;
  std::int64_t count;
  std::optional<std::string> note;
  std::vector<Inner> items;
  std::optional<time::Timestamp> at;
  JSONValue payload;

  // The order of the calls matters: a braced initializer evaluates its elements from left to
  // right, so the first field that fails to decode throws before later ones are read. The elements
  // must also follow the order of the members, because this is aggregate initialization.
  static Sample decode(const ObjectReader& in) {
    return {in.required<std::string>("title"),        in.required<bool>("flag"),
            in.required<std::int64_t>("count"),       in.optional<std::string>("note"),
            in.required<std::vector<Inner>>("items"), in.optional<time::Timestamp>("at"),
            in.required<JSONValue>("payload")};
  }
  void encode(ObjectWriter& out) const {
    out.field("title", title);
    out.field("flag", flag);
    out.field("count", count);
    out.field("note", note);
    out.field("items", items);
    out.field("at", at);
    out.field("payload", payload);
  }
  bool operator==(const Sample&) const = default;
};

std::string failure(std::string_view text) {
  try {
    decode<Sample>(text);
  } catch (const DecodingError& e) {
    return e.message();
  }
  // No expected message equals this text, so a body that decodes by mistake fails its comparison.
  return "decoded";
}

TEST(RecordDecoding, ReportsTheFirstFailingFieldInDeclarationOrder) {
  struct Case {
    std::string body;
    std::string message;
  };
  // Several bodies hold more than one fault, to show which is reported: in the fourth both `flag`
  // and `count` have the wrong type, and only `flag` is named. A type mismatch carries the whole
  // path with the list index, as in `items.1.name`, while a missing key is named alone.
  const std::vector<Case> cases = {
      {R"({"flag":true,"count":1,"items":[],"payload":1})", "Coding key `title` not found."},
      {R"({"title":null,"flag":true})", "Value not found for `title` key."},
      {R"({"title":5,"flag":true})", "Type mismatch for `title` key, expected `String` type."},
      {R"({"title":"t","flag":1,"count":"x"})", "Type mismatch for `flag` key, expected `Bool` type."},
      {R"({"title":"t","flag":true,"count":1.5,"items":[]})",
       "Data corrupted at `count`: Number 1.5 does not fit in Int64."},
      {R"({"title":"t","flag":true,"count":1,"note":3,"items":[]})",
       "Type mismatch for `note` key, expected `String` type."},
      {R"({"title":"t","flag":true,"count":1,"items":[{"name":"a"},{"nom":"b"}]})", "Coding key `name` not found."},
      {R"({"title":"t","flag":true,"count":1,"items":[{"name":"a"},{"name":7}]})",
       "Type mismatch for `items.1.name` key, expected `String` type."},
      {R"({"title":"t","flag":true,"count":1,"items":[null]})", "Value not found for `items.0` key."},
      {R"({"title":"t","flag":true,"count":1,"items":[],"at":"2024-01-01 00:00:00"})",
       "Type mismatch for `at` key, expected `Date` type."},
      {R"({"title":"t","flag":true,"count":1,"items":[]})", "Coding key `payload` not found."},
      {R"([1])", "Type mismatch for `` key, expected `Object` type."},
      {"{", "The given data was not valid input: incomplete JSON."},
      {"", "The given data was not valid input: The given data was empty."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure(c.body), c.message) << c.body;
  }
}

TEST(RecordDecoding, OptionalFieldsTreatNullAndAbsenceAlikeAndUnknownKeysAreIgnored) {
  // The count 2.0 is accepted for an integer field because it has no fractional part, unlike 1.5
  // above. In the second text `Note` differs from `note` in case, so it counts as an unknown key
  // and the optional stays empty.
  auto a = decode<Sample>(R"({"title":"t","flag":false,"count":2.0,"note":null,"items":[],"payload":null,"extra":1})");
  auto b = decode<Sample>(R"({"title":"t","flag":false,"count":2,"items":[],"payload":null,"Note":"x"})");
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a.note.has_value());
  EXPECT_EQ(a.count, 2);
  EXPECT_TRUE(a.payload.isNull());
}

TEST(RecordDecoding, EncodesRequiredFieldsAlwaysAndOptionalOnesOnlyWhenPresent) {
  Sample s{"t", true, 3, std::nullopt, {{"n"}}, std::nullopt, JSONValue(nullptr)};
  // A null payload is still written because the field is required, whereas the empty `note` and
  // `at` leave no key behind.
  EXPECT_EQ(encode(s), R"({"title":"t","flag":true,"count":3,"items":[{"name":"n"}],"payload":null})");
  s.note = "x";
  s.at = time::parseISO8601("2025-03-01T09:30:00Z");
  auto text = encode(s);
  EXPECT_EQ(
      text,
      R"({"title":"t","flag":true,"count":3,"note":"x","items":[{"name":"n"}],"at":"2025-03-01T09:30:00Z","payload":null})");
  EXPECT_EQ(decode<Sample>(text), s);
}

} // namespace
} // namespace vorantide::platform::json
