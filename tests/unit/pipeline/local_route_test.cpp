/*
 * Checks how a chat request is cut to fit a local model's context. A context size becomes a token
 * budget, the answer's room and the request's other members come off it, and the rest is spent on
 * messages at three bytes a token. System messages are kept first and charged their text alone;
 * the others are taken from newest to oldest, at text plus 200 bytes, until one does not fit. The
 * cut can be made by copying, consuming or lending the request, and the results are compared with
 * one another.
 */
#include "pipeline/local_route.hpp"

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <gtest/gtest.h>


namespace brenvik {
namespace {

ChatMessage msg(MessageRole role, MessageContent content) {
  return ChatMessage{role, std::move(content), std::nullopt, std::nullopt, std::nullopt};
}
// A message whose text is `size` copies of `tag`.
ChatMessage sized(MessageRole role, std::size_t size, char tag = 'x') {
  // Different tags keep messages of equal role and size distinguishable, so a wrong order shows up
  // when lists are compared.
  return msg(role, std::string(size, tag));
}
// The URL alone is 5000 bytes, so charging for it would leave nothing in the 402-byte budget of
// the image-only row below.
ChatMessage image_only(MessageRole role) {
  return msg(
      role, std::vector<ContentPart>{ImageUrlPart{ImageUrl{std::string(5000, 'u'), std::nullopt}}});
}

using Messages = std::vector<ChatMessage>;
constexpr auto S = MessageRole::System;
constexpr auto U = MessageRole::User;
constexpr auto A = MessageRole::Assistant;
constexpr auto T = MessageRole::Tool;

TEST(TruncateForLocal, WorkedExample) {
  // 6144 tokens are 18432 bytes, and the system text leaves 14432. The newest message costs 3200
  // and the next 5200, leaving 6032, so the 12200 bytes of input[1] do not fit.
  const Messages input = {sized(S, 4000, 's'), sized(U, 12000, 'a'), sized(A, 5000, 'b'),
                          sized(U, 3000, 'c')};
  EXPECT_EQ(truncate_for_local(input, 6144), (Messages{input[0], input[2], input[3]}));
}

TEST(TruncateForLocal, Cases) {
  struct Row {
    const char* what;
    Messages input;
    std::uint64_t max_tokens;
    std::vector<std::size_t> kept;  // indices into input, in result order
  };
  // System text is charged without the extra 200: of 300 bytes, 100 go to the system message and
  // exactly 200 remain for an empty user message. A newest message that does not fit ends the walk
  // at once, even where an older one, at 201 bytes, would have fitted. System text above the
  // budget must leave zero, since an unsigned subtraction that wrapped would let everything
  // through.
  const std::vector<Row> rows = {
      // 100 tokens are 300 bytes; a message costs its text plus 200.
      {"exactly the budget", {sized(U, 100)}, 100, {0}},
      {"one byte over", {sized(U, 101)}, 100, {}},
      {"two that fill it exactly", {sized(U, 100), sized(A, 100)}, 200, {0, 1}},
      {"system size comes off the budget", {sized(S, 100), sized(U, 0)}, 100, {0, 1}},
      {"system size comes off the budget, one over", {sized(S, 100), sized(U, 1)}, 100, {0}},
      {"newest too large drops everything older",
       {sized(U, 1), sized(A, 1), sized(U, 10000)},
       100,
       {}},
      {"newest too large keeps the system messages",
       {sized(S, 10), sized(U, 1), sized(U, 10000)},
       100,
       {0}},
      {"walk stops at the first misfit", {sized(U, 1), sized(A, 300), sized(U, 10)}, 100, {2}},
      {"system messages move to the front",
       {sized(U, 1, 'a'), sized(S, 1, 's'), sized(A, 1, 'b'), sized(S, 1, 't'), sized(T, 1, 'c')},
       1000,
       {1, 3, 0, 2, 4}},
      {"image-only messages cost 200", {image_only(U), image_only(A), image_only(U)}, 134, {1, 2}},
      {"zero tokens keeps the system messages", {sized(S, 5), sized(U, 0)}, 0, {0}},
      {"system larger than the budget: no wrap-around", {sized(S, 1000), sized(U, 0)}, 10, {0}},
      {"huge budget keeps everything",
       {sized(S, 10), sized(U, 10), sized(A, 10)},
       std::numeric_limits<std::uint64_t>::max(),
       {0, 1, 2}},
      {"empty input", {}, 6144, {}},
  };
  for (const Row& row : rows) {
    Messages expected;
    for (std::size_t i : row.kept) expected.push_back(row.input[i]);
    EXPECT_EQ(truncate_for_local(row.input, row.max_tokens), expected) << row.what;
  }
}

TEST(TruncateForLocal, PartsCountTheirJoinedText) {
  // "ab" + "\n" + "cd" is 5 bytes: cost 205. The image adds nothing.
  const ChatMessage parts =
      msg(U, std::vector<ContentPart>{TextPart{"ab"},
                                      ImageUrlPart{ImageUrl{std::string(1000, 'u'), std::nullopt}},
                                      TextPart{"cd"}});
  // With a newest message of cost 200, 405 bytes are needed: 136 tokens are
  // 408 bytes, less a system message of 3 bytes fits exactly, of 4 does not.
  EXPECT_EQ(truncate_for_local({sized(S, 3), parts, sized(A, 0)}, 136),
            (Messages{sized(S, 3), parts, sized(A, 0)}));
  // One more system byte leaves 404, and 204 after the newest message, one short of the 205 that
  // the parts message costs.
  EXPECT_EQ(truncate_for_local({sized(S, 4), parts, sized(A, 0)}, 136),
            (Messages{sized(S, 4), sized(A, 0)}));
}

TEST(TruncateForLocal, CopiesMessagesWhole) {
  ChatMessage call = msg(A, "calling");
  call.name = "helper";
  call.tool_calls =
      std::vector<ToolCall>{ToolCall{"call-1", "function", {"ls", "{\"dir\":\".\"}"}}};
  ChatMessage result = msg(T, "a.txt");
  result.tool_call_id = "call-1";
  const Messages input = {msg(S, "be brief"), call, result};
  // The budget is ample here, so what is tested is that name, tool_calls and tool_call_id survive
  // the copy and that the input list is left as it was.
  const Messages before = input;
  EXPECT_EQ(truncate_for_local(input, 6144), input);
  EXPECT_EQ(input, before);
}

TEST(RequestForLocal, CutsToThreeQuartersOfTheContextAndNamesTheLocalModel) {
  // max-context 400: 300 tokens. The answer's room (max_tokens) and the
  // members sent besides the messages (3 bytes a token, rounded up) come
  // off; a message costs its text + 200 bytes, 3 bytes a token.
  LlmConfig llm;
  llm.model = "local-model";
  llm.max_context = 400;
  ChatCompletionRequest client;
  client.model = "gpt-x";
  client.max_tokens = 50;
  client.temperature = 0.5f;
  client.tools = std::vector<Tool>{Tool{"function", {"f", "d", std::string("{}")}}};
  const std::string members =
      R"(,"temperature":0.5,"max_tokens":50,"tools":[{"type":"function","function":{"name":"f","description":"d",)"
      R"("parameters":{}}}])";
  // The expected text is 122 bytes and starts with a comma, because these members follow others in
  // the body. Neither the model nor the messages are part of it.
  EXPECT_EQ(members_bytes(client), members.size());
  // Adding 2 before dividing rounds up: 124 / 3 is 41, so the budget is 300 - 50 - 41 = 209
  // tokens, or 627 bytes.
  const std::uint64_t budget = 300 - 50 - (members.size() + 2) / 3;
  EXPECT_EQ(local_message_budget(client, llm), budget);
  const std::size_t bytes = budget * 3;

  struct Row {
    const char* what;
    Messages input;
    std::optional<Messages> expected;  // nullopt: nothing fits
  };
  // Sizes derived from bytes sit on the edge: a text of 427 costs exactly 627 and fits, one of 428
  // does not. Unlike truncate_for_local, which returns the system messages when no other message
  // fits, request_for_local then gives no request at all.
  const std::vector<Row> rows = {
      {"all fit", {sized(S, 10), sized(U, 100), sized(A, 100)}, Messages{sized(S, 10), sized(U, 100), sized(A, 100)}},
      {"oldest dropped", {sized(U, bytes), sized(A, 100), sized(U, 100)}, Messages{sized(A, 100), sized(U, 100)}},
      {"system messages move to the front",
       {sized(U, 1, 'a'), sized(S, 1, 's'), sized(A, 1, 'b'), sized(S, 1, 't'), sized(U, 1, 'c')},
       Messages{sized(S, 1, 's'), sized(S, 1, 't'), sized(U, 1, 'a'), sized(A, 1, 'b'), sized(U, 1, 'c')}},
      {"oldest dropped between system messages",
       {sized(S, 1, 's'), sized(U, bytes - 500, 'a'), sized(S, 1, 't'), sized(A, 100, 'b'), sized(U, 100, 'c')},
       Messages{sized(S, 1, 's'), sized(S, 1, 't'), sized(A, 100, 'b'), sized(U, 100, 'c')}},
      {"newest exactly at the budget", {sized(U, bytes - 200)}, Messages{sized(U, bytes - 200)}},
      {"newest one byte over", {sized(U, bytes - 199)}, std::nullopt},
      {"only system messages left", {sized(S, 10), sized(U, bytes - 199)}, std::nullopt},
      {"no messages", {}, std::nullopt},
  };
  for (const Row& row : rows) {
    client.messages = row.input;
    const std::optional<ChatCompletionRequest> local = request_for_local(client, llm);
    ASSERT_EQ(local.has_value(), row.expected.has_value()) << row.what;
    if (!local) continue;
    // Starting from a copy of the client's request makes the comparison cover the members that
    // must pass through unchanged, such as the tools and temperature.
    ChatCompletionRequest expected = client;
    expected.model = "local-model";
    expected.messages = *row.expected;
    EXPECT_EQ(*local, expected) << row.what;
  }
}

TEST(LocalBudget, AnswerRoomIsWhatTheRequestAsksOrTheDefault) {
  LlmConfig llm;
  llm.default_answer_tokens = 512;
  struct Row {
    const char* what;
    std::optional<std::uint32_t> max_tokens;
    std::string extra;
    std::uint64_t room;
  };
  // The extra string holds raw JSON members without enclosing braces. A max_tokens of 64 wins over
  // max_completion_tokens 99; the latter counts only as a top-level member with a number, so a
  // nested one or a null falls back to 512.
  const Row rows[] = {
      {"neither", std::nullopt, "", 512},
      {"max_tokens", 64, R"("max_completion_tokens":99)", 64},
      {"max_completion_tokens", std::nullopt, R"("n":1,"max_completion_tokens":99,"user":"u")", 99},
      {"first member", std::nullopt, R"("max_completion_tokens":7)", 7},
      {"inside another member's value", std::nullopt, R"("metadata":{"max_completion_tokens":99})", 512},
      {"not a number", std::nullopt, R"("max_completion_tokens":null)", 512},
  };
  for (const Row& row : rows) {
    ChatCompletionRequest request;
    request.max_tokens = row.max_tokens;
    request.extra = row.extra;
    EXPECT_EQ(answer_room(request, llm), row.room) << row.what;
  }
  // A request whose members and answer take the whole budget leaves none.
  ChatCompletionRequest huge;
  // Taking 100000 tokens from a smaller unsigned budget has to stop at zero instead of wrapping to
  // a huge one.
  huge.max_tokens = 100000;
  EXPECT_EQ(local_message_budget(huge, llm), 0u);
}

TEST(LocalBudget, TokenBudgetIsThreeQuartersRoundedDown) {
  // Dividing before multiplying would turn 7 into 3 instead of 5, while multiplying first would
  // overflow for the largest context. These rows rule out both shortcuts.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> rows = {
      {8192, 6144}, {0, 0},
      {1, 0},       {2, 1},
      {3, 2},       {5, 3},
      {7, 5},       {std::numeric_limits<std::uint64_t>::max(), 13835058055282163711ull},
  };
  for (const auto& [context, tokens] : rows)
    EXPECT_EQ(local_token_budget(context), tokens) << context;
}

TEST(LocalBudget, ModelNameIsKeptAsGiven) {
  // Whatever its name suggests, the function must hand back both names unaltered, the empty one
  // included.
  EXPECT_EQ(modified_model_name("gpt-4o-mini"), "gpt-4o-mini");
  EXPECT_EQ(modified_model_name(""), "");
}

TEST(LocalBudget, CutSizeAgreesWithTheRequestMadeForLocal) {
  // 24576 bytes against a default budget of 6144 tokens, or 18432 bytes.
  const std::string over_budget(6144 * 4, 'x');  // over the default budget on its own
  const LlmConfig llm;
  const Messages cases[] = {
      {sized(S, 1), msg(U, std::string("ls -la"))},
      {msg(U, std::string("older")), sized(S, 1, 'a'), sized(U, over_budget.size()), sized(S, 1, 'b'),
       msg(A, std::string("ok")), msg(U, std::string("and now?"))},
      {sized(U, over_budget.size()), sized(A, 1), msg(U, std::string("and now?"))},
      {sized(S, 1), sized(U, over_budget.size())},
  };
  for (const Messages& messages : cases) {
    ChatCompletionRequest request;
    request.model = "gpt-x";
    request.messages = messages;
    const std::optional<ChatCompletionRequest> local = request_for_local(request, llm);
    // local_cut only measures: its kept count includes the system messages and is 0 where
    // request_for_local returns nothing, as in the last case.
    const LocalCut cut = local_cut(request, llm);
    EXPECT_EQ(cut.kept, local ? local->messages.size() : 0u);
    if (!local) continue;
    // Made from the client's request (consumed), it is what request_for_local
    // makes from a copy; lent, it comes back as the client sent it.
    EXPECT_EQ(take_for_local(ChatCompletionRequest(request), llm), *local);
    // The loan carries what is needed to undo the cut, so it has to stay with the lent request
    // until both are moved into give_back_from_local. The second case is the hardest to restore,
    // since its system messages stood between messages that were dropped or kept.
    LocalLoan loan;
    ChatCompletionRequest lent = lend_to_local(ChatCompletionRequest(request), cut, llm, loan);
    EXPECT_EQ(lent, *local);
    EXPECT_EQ(give_back_from_local(std::move(lent), std::move(loan)), request);
  }
}

TEST(LocalBudget, HoldsConversationAndTextBytes) {
  // The last part is 4 bytes, not 3, because é takes two bytes in UTF-8.
  const MessageContent parts{std::vector<ContentPart>{TextPart{"ab"}, image_only(U).content.parts()->front(),
                                                       TextPart{"cdé"}}};
  struct Row {
    const char* what;
    Messages messages;
    bool conversation;
    std::uint64_t bytes;  // text_content() bytes, summed
  };
  const std::vector<Row> rows = {
      {"none", {}, false, 0},
      {"system and developer only", {sized(S, 3), msg(MessageRole::Developer, std::string("dev"))}, false, 6},
      {"a tool reply counts", {sized(S, 3), sized(T, 2)}, true, 5},
      {"parts joined by a line feed, images not counted", {msg(U, parts)}, true, 2 + 1 + 4},
      {"image only", {image_only(A)}, true, 0},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(holds_conversation(row.messages), row.conversation) << row.what;
    EXPECT_EQ(text_bytes(row.messages), row.bytes) << row.what;
    // Comparing with the text actually built keeps text_bytes in step with text_content, should
    // the way parts are joined ever change.
    std::uint64_t joined = 0;
    for (const ChatMessage& m : row.messages) joined += m.content.text_content().size();
    EXPECT_EQ(text_bytes(row.messages), joined) << row.what;
  }
}

}  // namespace
}  // namespace brenvik
