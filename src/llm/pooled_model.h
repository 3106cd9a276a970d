// The run's one retry and failover policy over the endpoints of an EndpointPool: at most
// kAttempts exchanges per ask in all, a blank answer counting as a failed one; an endpoint
// that cannot be reached gives way to a free slot of another at once; pauses only where the
// same endpoint is tried again after it failed to answer, and none after the last attempt.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "llm/chat_model.h"
#include "llm/client.h"
#include "llm/endpoint_pool.h"

namespace kestrum::llm {

inline constexpr int kAttempts = 3;

// Pauses the calling thread between attempts; tests replace it to record the pauses.
using SleepFunction = std::function<void(std::chrono::milliseconds)>;

// One pool of the clients' endpoints, in order, one slot each until EndpointPool::setSlots.
std::shared_ptr<EndpointPool> makePool(const std::vector<std::shared_ptr<Client>>& clients);

// Asks through a pool, starting with one endpoint of it (its home).
//
// Each attempt holds a slot of the endpoint it goes to for the length of the exchange. An
// attempt that gets no reply at all counts against that endpoint, and the next attempt goes at
// once to a free slot of another endpoint in the pool; only when none is left does it pause
// and try the same endpoint again. Attempts after the home has left the pool go elsewhere from
// the start; with no endpoint left the ask fails at once with kNoEndpointLeft. 429 and 5xx
// replies are tried again on the same endpoint after a pause of 2 s times the attempt number;
// an unreadable or unusable reply and a blank answer are tried again at once. A refusal for
// size and any other status end the ask at once. A refusal of the credentials (401, 403) ends
// it too and closes the pool (EndpointPool::credentialsRefused): every later ask returns that
// refusal at once without sending anything.
//
// Logs each retry ("LLM query attempt failed, retrying"), a success after one ("LLM query
// succeeded after retry"), a refusal for size ("Prompt exceeds LLM context window"), a refusal
// of the credentials (once, by the pool) and any other final failure ("LLM query failed after
// maximum retries"). A returned answer's Text is never blank.
class PooledModel : public ChatModel {
public:
  // `endpoints` are the pool's endpoints in its order: one exchange each (a Client, or a
  // model of a test's own).
  PooledModel(std::shared_ptr<EndpointPool> pool,
              std::vector<std::shared_ptr<const ChatModel>> endpoints, size_t home,
              SleepFunction sleep = {});
  Result<QueryResult> ask(const ChatPrompt& prompt) const override;

private:
  std::shared_ptr<EndpointPool> pool_;
  std::vector<std::shared_ptr<const ChatModel>> endpoints_;
  size_t home_;
  SleepFunction sleep_;
};

// One PooledModel per endpoint of the pool (made by makePool from `clients`), each at home
// there.
std::vector<std::shared_ptr<const ChatModel>>
pooledModels(const std::shared_ptr<EndpointPool>& pool,
             const std::vector<std::shared_ptr<Client>>& clients, const SleepFunction& sleep = {});

} // namespace kestrum::llm
