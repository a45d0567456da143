/*
 * Payloads are written in two forms, a stored text with sorted keys and a page form in declared
 * order, and are read back by the decoder or from a tagged object. The tests walk through every
 * event kind with sample payloads, then pin exact texts, escaping and the cases the readers
 * refuse. Envelopes add the identifier, number, time, source and correlation around a payload and
 * are checked byte for byte. The smaller tests at the end cover enumeration names, source texts
 * and the error form sent over IPC.
 */
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/event_samples.hpp"
#include "support/table.hpp"
#include "zephalt/core/events/decode.hpp"
#include "zephalt/core/events/envelope.hpp"
#include "zephalt/core/events/payload.hpp"
#include "zephalt/core/ipc_error.hpp"
#include "zephalt/core/vocabulary_json.hpp"

using namespace zephalt::core;
using namespace zephalt::core::events;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Every object of the text, at every depth, lists its keys in ascending byte order.
void expect_sorted_keys(const ordered_json& value, const std::string& where) {
  // The value must be an ordered_json: it keeps the keys in the order of the text, while a plain
  // json object would sort them and hide a mistake.
  if (value.is_object()) {
    std::string previous;
    // An empty string can't mark the start, because an empty key is legal in JSON and sorts before
    // the others.
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      // Strictly less, so a repeated key would fail as well.
      if (!first) {
        EXPECT_LT(previous, it.key()) << where;
      }
      previous = it.key();
      first = false;
      expect_sorted_keys(it.value(), where);
    }
  } else if (value.is_array()) {
    // Elements of an array may stand in any order; the objects inside them are still checked.
    for (const auto& element : value) expect_sorted_keys(element, where);
  }
}

// Reads the keys from the tuple that P::members() returns. The fold over the comma operator runs
// from left to right, so the keys keep the declared order.
template <typename P>
std::vector<std::string> declared_keys() {
  std::vector<std::string> keys;
  std::apply([&](const auto&... m) { (keys.emplace_back(m.key), ...); }, P::members());
  return keys;
}

// Turns a kind known at run time into a payload type known at compile time by trying each index of
// the variant. For kind 35 the assignment runs at index 35 alone. This relies on the enumerators
// and the variant's alternatives standing in the same order.
std::vector<std::string> declared_keys_of(EventKind kind) {
  std::vector<std::string> keys;
  // The trailing ", 0" gives both branches of the conditional the type int, so the assignment can
  // sit inside the fold.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((static_cast<std::size_t>(kind) == I
          ? (keys = declared_keys<std::variant_alternative_t<I, EventPayloadVariant>>(), 0)
          : 0),
     ...);
  }
  (std::make_index_sequence<kEventKindCount>{});
  return keys;
}

}  // namespace

TEST(EventKinds, TableHoldsFortyNineDistinctDottedNamesAndMatchesExactly) {
  std::set<std::string_view> seen;
  for (EventKind kind : enum_values<EventKind>()) {
    const std::string_view name = kind_name(kind);
    // Insert reports false for a name that is already present, so two kinds with one name fail
    // here.
    EXPECT_TRUE(seen.insert(name).second) << name;
    EXPECT_EQ(kind_from_name(name), kind) << name;
    // The fallback kind is the one name without a dot.
    if (kind != EventKind::Unrecognized) {
      EXPECT_NE(name.find('.'), std::string_view::npos) << name;
    }
  }
  // The count includes the fallback kind, so adding a kind means changing this number.
  EXPECT_EQ(seen.size(), 49u);
  EXPECT_EQ(kind_name(EventKind::AppStarted), "app.started");
  EXPECT_EQ(kind_name(EventKind::PermissionModeChanged), "permission.mode_changed");
  // Pins the numeric value, so inserting a kind before this one shows up here.
  EXPECT_EQ(static_cast<int>(EventKind::PermissionModeChanged), 35);
  EXPECT_EQ(kind_name(EventKind::TobrenixVoiceOutputCompleted), "tobrenix.voice_output_completed");
  EXPECT_EQ(kind_name(EventKind::Unrecognized), "unrecognized");
  // Upper case, a trailing space and a bare prefix are all refused; lookup does no trimming or
  // folding.
  EXPECT_EQ(kind_from_name("App.started"), std::nullopt);
  EXPECT_EQ(kind_from_name("app.started "), std::nullopt);
  EXPECT_EQ(kind_from_name("app"), std::nullopt);
}

// Every kind, with every member filled both ways, survives the storage form and the decoder;
// the stored text is sorted at every depth and the page form keeps the declared order.
TEST(EventPayloads, EveryKindRoundTripsThroughItsStoredText) {
  for (EventKind kind : enum_values<EventKind>()) {
    const auto samples = zephalt::testing::sample_payloads(kind);
    // The samples come as a pair for each kind, the members filled one way and then the other.
    ASSERT_EQ(samples.size(), 2u) << kind_name(kind);
    for (const EventPayload& payload : samples) {
      SCOPED_TRACE(std::string(kind_name(kind)));
      ASSERT_EQ(payload.kind(), kind);
      const json tree = payload.to_json_value();
      EXPECT_EQ(tree.at("type"), kind_name(kind));
      // Plain json keeps its objects sorted, so this dump serves as the reference for the stored
      // text.
      const std::string stored = tree.at("payload").dump();
      // The text is parsed again into an ordered tree, so the check sees the key order of the
      // bytes themselves.
      expect_sorted_keys(ordered_json::parse(stored), stored);
      // The text written without a tree is the same bytes.
      EXPECT_EQ(payload.storage_text().value(), stored);

      const ordered_json page = payload.page_payload();
      std::vector<std::string> page_keys;
      for (auto it = page.begin(); it != page.end(); ++it) page_keys.push_back(it.key());
      // Compares the order as well as the names, so a member written out of turn fails.
      EXPECT_EQ(page_keys, declared_keys_of(kind));

      // The decoder gets the name, version and text separately, as they are given for a stored
      // row.
      const EventPayload decoded = decode_payload(kind_name(kind), payload.version(), stored);
      if (kind == EventKind::Unrecognized) {
        // A stored unrecognized event never gives back its payload's own type and version.
        EXPECT_EQ(decoded, EventPayload(Unrecognized{"unrecognized", payload.version()}));
      } else {
        EXPECT_EQ(decoded, payload) << stored;
      }
    }
  }
}

// Every byte below 0x20, the two characters that must be escaped, DEL and non-ASCII letters:
// the stored text escapes them exactly as the tree's dump does; text that is not UTF-8 is refused.
TEST(EventPayloads, StoredTextEscapesLikeTheTreeAndRefusesBrokenText) {
  std::string every_control;
  // Starts at 0, so the text also holds a NUL byte and must be handled by length, not as a C
  // string.
  for (char c = 0; c < 0x20; ++c) every_control.push_back(c);
  for (const std::string& text : {every_control, std::string("\"quoted\" back\\slash \x7f"),
                                  std::string("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"), std::string()}) {
    const EventPayload renamed = ThreadRenamed{"t1", text};
    EXPECT_EQ(renamed.storage_text().value(), renamed.storage_payload().dump());
  }
  // The byte 0xC3 opens a two-byte sequence, but a space follows it, so the text isn't valid
  // UTF-8. The failure comes back as a result.
  const auto broken = EventPayload(ThreadRenamed{"t1", "bad \xc3 text"}).storage_text();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code(), "serialization_failed");
}

TEST(EventPayloads, StoredTextSortsKeysAndPageKeepsDeclaredOrder) {
  // The version is declared first but sorts last, so the two forms can't be mistaken for each
  // other.
  const EventPayload started = AppStarted{"0.1.0", ReleaseChannel::Beta, "windows", "x86_64"};
  EXPECT_EQ(started.storage_payload().dump(),
            R"({"arch":"x86_64","channel":"beta","platform":"windows","version":"0.1.0"})");
  EXPECT_EQ(started.page_payload().dump(),
            R"({"version":"0.1.0","channel":"beta","platform":"windows","arch":"x86_64"})");
  // The outer object is sorted too, which puts the payload before its type.
  EXPECT_EQ(
      started.to_json_value().dump(),
      R"({"payload":{"arch":"x86_64","channel":"beta","platform":"windows","version":"0.1.0"},"type":"app.started"})");

  const EventPayload created = ThreadCreated{"t1", "Fix the build", "claude-code", "w1"};
  EXPECT_EQ(created.storage_payload().dump(),
            R"({"name":"Fix the build","providerId":"claude-code","threadId":"t1","workspaceId":"w1"})");
  EXPECT_EQ(created.page_payload().dump(),
            R"({"threadId":"t1","name":"Fix the build","providerId":"claude-code","workspaceId":"w1"})");

  // Here both forms are equal, because the declared order, outside and inside, is already
  // ascending.
  const EventPayload selected =
      TobrenixProviderSelected{TobrenixIntelligence{TobrenixIntelligence::Provider{"p1"}}, "all"};
  EXPECT_EQ(selected.storage_payload().dump(),
            R"({"intelligence":{"kind":"provider","providerId":"p1"},"scope":"all"})");
  EXPECT_EQ(selected.page_payload().dump(), R"({"intelligence":{"kind":"provider","providerId":"p1"},"scope":"all"})");

  // An absent member is written as null and not left out.
  const EventPayload detected = ProviderDetected{"claude-code", false, std::nullopt};
  EXPECT_EQ(detected.storage_payload().dump(), R"({"installed":false,"providerId":"claude-code","version":null})");
  EXPECT_EQ(detected.page_payload().dump(), R"({"providerId":"claude-code","installed":false,"version":null})");

  // The fallback payload reports the version it carries, 3 here, whereas the AppStopped payload
  // below reports 1.
  const EventPayload unknown = Unrecognized{"app.stopped", 3};
  EXPECT_EQ(unknown.version(), 3u);
  EXPECT_EQ(unknown.storage_payload().dump(), R"({"originalType":"app.stopped","originalVersion":3})");
  EXPECT_EQ(EventPayload(AppStopped{1}).version(), 1u);
}

TEST(EventPayloads, DecoderTable) {
  const std::string path = "event_decoding.tsv";
  // Each row holds a type, a version, the payload text and the expected result. Line numbers are
  // carried along so a failure points at its row.
  for (const auto& [line_number, cells] : zephalt::testing::read_table(path)) {
    ASSERT_EQ(cells.size(), 4u) << path << ":" << line_number;
    const std::string line = cells[0] + "\t" + cells[1] + "\t" + cells[2] + "\t" + cells[3];
    const std::string& type = cells[0];
    // Stoul throws on a cell that doesn't start with a number, so a broken row stops the test.
    const auto version = static_cast<std::uint32_t>(std::stoul(cells[1]));
    // The marker stands for a payload of no characters at all, which is a different input from an
    // empty JSON object.
    const std::string payload_text = cells[2] == "<empty>" ? std::string() : cells[2];
    const std::string& expected = cells[3];

    const EventPayload decoded = decode_payload(type, version, payload_text);
    // An event that can't be decoded isn't an error: it becomes the fallback payload, which keeps
    // the type and version it was given.
    if (expected == "unrecognized") {
      EXPECT_EQ(decoded, EventPayload(Unrecognized{type, version})) << path << ":" << line_number << ": " << line;
    } else {
      // The page form doesn't name the kind, so two kinds with the same members would pass the
      // text comparison alone.
      EXPECT_EQ(decoded.kind(), kind_from_name(type)) << path << ":" << line_number << ": " << line;
      EXPECT_EQ(decoded.page_payload().dump(), expected) << path << ":" << line_number << ": " << line;
    }
  }
}

TEST(EventPayloads, LargeNestedValueUnderAnUnknownMemberIsSkipped) {
  // A reader that calls itself for each level would need 200000 nested calls here and could run
  // out of stack. The unknown member must be skipped without that, and the 7 before it kept.
  const int depth = 200000;
  std::string text = R"({"uptimeMs":7,"junk":)";
  text.append(depth, '[');
  text.append(depth, ']');
  text += "}";
  EXPECT_EQ(decode_payload("app.stopped", 1, text), EventPayload(AppStopped{7}));
}

TEST(EventPayloads, TaggedFormReadsEitherMemberOrderAndNeedsBothMembers) {
  // Met tag first (an ordered tree) or payload first (the sorted tree): the same result.
  const ordered_json tag_first = ordered_json::parse(R"({"x":1,"type":"app.stopped","payload":{"uptimeMs":9},"y":2})");
  EXPECT_EQ(EventPayload::deserialize(tag_first).value(), EventPayload(AppStopped{9}));
  // Though the text starts with the tag, plain json sorts its keys, so the reader meets the
  // payload first.
  const json payload_first = json::parse(R"({"type":"app.stopped","payload":{"uptimeMs":9}})");
  EXPECT_EQ(EventPayload::deserialize(payload_first).value(), EventPayload(AppStopped{9}));
  // The tag may be an object whose one member names the kind and holds null.
  EXPECT_TRUE(
      EventPayload::deserialize(ordered_json::parse(R"({"type":{"app.stopped":null},"payload":{"uptimeMs":9}})")));
  // In this place the member must hold null; an empty object is refused.
  EXPECT_FALSE(
      EventPayload::deserialize(ordered_json::parse(R"({"type":{"app.stopped":{}},"payload":{"uptimeMs":9}})")));

  // Either member missing, neither present, or a value that isn't an object: all of these are
  // refused.
  EXPECT_FALSE(EventPayload::deserialize(ordered_json::parse(R"({"type":"app.stopped"})")));
  EXPECT_FALSE(EventPayload::deserialize(ordered_json::parse(R"({"payload":{"uptimeMs":9}})")));
  EXPECT_FALSE(EventPayload::deserialize(ordered_json::parse(R"({"other":1})")));
  EXPECT_FALSE(EventPayload::deserialize(ordered_json::parse(R"([1,2])")));
  EXPECT_FALSE(EventPayload::deserialize(ordered_json::parse(R"({"type":"App.stopped","payload":{"uptimeMs":9}})")));

  // An enumeration object: a kept payload takes null or {} in it, one read after its tag only null.
  const PermissionModeChanged to_plan{std::nullopt, PermissionMode::Auto, PermissionMode::Plan};
  // The percent sign marks where null or an empty object goes in, so both texts are otherwise the
  // same.
  const std::string body = R"({"threadId":null,"from":"auto","to":{"plan":%}})";
  for (const std::string inner : {"null", "{}"}) {
    std::string payload = body;
    payload.replace(payload.find('%'), 1, inner);
    SCOPED_TRACE(payload);
    // The payload stands before the tag, so it has to be kept until its kind is known.
    const auto kept = EventPayload::deserialize(
        ordered_json::parse(R"({"payload":)" + payload + R"(,"type":"permission.mode_changed"})"));
    EXPECT_EQ(kept.value(), EventPayload(to_plan));
    // The tag comes first here, so the payload is read directly as the named kind, and that path
    // is stricter.
    const auto after_tag = EventPayload::deserialize(
        ordered_json::parse(R"({"type":"permission.mode_changed","payload":)" + payload + "}"));
    if (inner == "null") {
      EXPECT_EQ(after_tag.value(), EventPayload(to_plan));
    } else {
      EXPECT_FALSE(after_tag);
    }
  }
  // The same strictness reaches enumeration values inside an array when the tag comes first.
  EXPECT_FALSE(EventPayload::deserialize(ordered_json::parse(
      R"({"type":"approval.requested","payload":{"requestId":"r","threadId":"t","scopes":[{"git.read":{}}],"summary":"s"}})")));

  // The unsigned 32-bit version of an unrecognized payload, read back from its tagged form.
  EXPECT_EQ(EventPayload::deserialize(
                json::parse(R"({"type":"unrecognized","payload":{"originalType":"x","originalVersion":4294967295}})"))
                .value(),
            EventPayload(Unrecognized{"x", 4294967295u}));
  // 4294967296 is one above the largest 32-bit value. It must be refused and not cut down to 0.
  EXPECT_FALSE(EventPayload::deserialize(
      json::parse(R"({"type":"unrecognized","payload":{"originalType":"x","originalVersion":4294967296}})")));
}

TEST(EnumReaders, ReadWireNamesAndSingleMemberObjects) {
  EXPECT_EQ(enum_from_json<PermissionMode>(json("bypass")).value(), PermissionMode::Bypass);
  EXPECT_EQ(enum_from_json<ThreadStatus>(json("waiting_for_dependency")).value(), ThreadStatus::WaitingForDependency);
  // Read on its own, an enumeration accepts both an empty object and null as the member's value.
  EXPECT_EQ(enum_from_json<MessageRole>(json::parse(R"({"assistant":{}})")).value(), MessageRole::Assistant);
  EXPECT_EQ(enum_from_json<ApprovalDecision>(json::parse(R"({"deny":null})")).value(), ApprovalDecision::Deny);
  EXPECT_EQ(enum_from_json<ReleaseChannel>(json("development")).value(), ReleaseChannel::Development);
  // Names are matched with their case, so the capital letter makes this one unknown.
  const auto refused = enum_from_json<PermissionMode>(json("Auto"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "invalid_json_value");
  EXPECT_FALSE(enum_from_json<PermissionMode>(json(2)));
  EXPECT_FALSE(enum_from_json<PermissionMode>(json(nullptr)));
}

TEST(EventEnvelopes, SourceTextsParseExactlyAndFallBackToCore) {
  EXPECT_EQ(parse_event_source("ui"), EventSource::Ui);
  EXPECT_EQ(parse_event_source("tobrenix"), EventSource::Tobrenix);
  EXPECT_EQ(parse_event_source("automation"), EventSource::Automation);
  // An unknown text gives Core and no error. "Provider" shows that even a plausible name with the
  // wrong case ends there.
  for (std::string_view text : {"UI", "Core", "Provider", "", "core", " ui"}) {
    EXPECT_EQ(parse_event_source(text), EventSource::Core) << text;
  }
  EXPECT_EQ(source_text(EventSource::Supervisor), "supervisor");
}

TEST(EventEnvelopes, PageFormIsByteExact) {
  // The number is 2^53 + 1, which a double can't hold exactly; passing it through floating point
  // would print 9007199254740992.
  EventEnvelope envelope{"0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b",
                         (std::int64_t{1} << 53) + 1,
                         1,
                         "2025-03-07T09:05:03.042Z",
                         EventSource::Core,
                         EventCorrelation{"w1", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                         WorkspaceOpened{"w1", "caf\u00e9 \"site\""}};
  // The buffer isn't empty, which shows that serialize appends and doesn't replace.
  std::string out = "prefix:";
  ASSERT_TRUE(envelope.serialize(out));
  EXPECT_EQ(out,
            "prefix:"
            R"({"id":"0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b","seq":9007199254740993,"version":1,)"
            R"("occurredAt":"2025-03-07T09:05:03.042Z","source":"core",)"
            R"("correlation":{"workspaceId":"w1","threadId":null,"missionId":null,"providerId":null,"requestId":null},)"
            "\"type\":\"workspace.opened\",\"payload\":{\"workspaceId\":\"w1\",\"name\":\"caf\u00e9 \\\"site\\\"\"}}");

  // Both the sequence number and the versions stand at their upper limits, and they must be
  // printed in full and without a sign.
  EventEnvelope unknown{"id",
                        std::numeric_limits<std::int64_t>::max(),
                        4294967295u,
                        "t",
                        EventSource::Ui,
                        EventCorrelation{},
                        Unrecognized{"app.stopped", 4294967295u}};
  std::string text;
  ASSERT_TRUE(unknown.serialize(text));
  // Absent correlation members are written as null, so the object has the same five keys each
  // time.
  EXPECT_EQ(text,
            R"({"id":"id","seq":9223372036854775807,"version":4294967295,"occurredAt":"t","source":"ui",)"
            R"("correlation":{"workspaceId":null,"threadId":null,"missionId":null,"providerId":null,"requestId":null},)"
            R"("type":"unrecognized","payload":{"originalType":"app.stopped","originalVersion":4294967295}})");
}

TEST(EventEnvelopes, TextThatIsNotUtf8FailsToSerializeAndLeavesTheBufferAlone) {
  // The byte 0xFF can't occur in UTF-8. It sits in the payload, which comes last, so a writer that
  // had already added the earlier members must take them back.
  EventEnvelope envelope{"id", 1, 1, "t", EventSource::Core, {}, ThreadStarted{"bad \xff byte"}};
  std::string out = "kept";
  const auto written = envelope.serialize(out);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code(), "serialization_failed");
  EXPECT_EQ(written.error().message(), "Zephalt couldn't process stored data.");
  // The caller's text is unchanged, so the buffer can be used again after a failure.
  EXPECT_EQ(out, "kept");
}

TEST(IpcErrors, CopyCodeMessageCategoryAndRetryableDroppingCauses) {
  // The SQLite text given here is the cause, and it must not appear in the JSON below.
  const ZepError error = ZepError::from_sqlite(5, "database is locked");
  const IpcError ipc = IpcError::from_error(error);
  EXPECT_EQ(ipc.category, ErrorKind::Database);
  EXPECT_EQ(ipc.code, "database_busy");
  EXPECT_TRUE(ipc.retryable);
  EXPECT_EQ(
      ipc.to_json_text(),
      R"({"category":"database","code":"database_busy","message":"Zephalt's local database is busy. Try again in a moment.","retryable":true})");
  // An error built directly isn't retryable unless made so, and its category goes out under its
  // snake case wire name.
  EXPECT_EQ(IpcError::from_error(ZepError(ErrorKind::SecureStore, "x", "m")).to_json_text(),
            R"({"category":"secure_store","code":"x","message":"m","retryable":false})");
}
