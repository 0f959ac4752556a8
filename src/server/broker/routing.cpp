// Exchange routing: which queues a published message reaches.

#include <algorithm>
#include <limits>

#include "server/broker/reply.h"
#include "server/broker/state.h"

namespace qv::server::broker {

namespace {

// Splits at every '.'; empty words count, so the empty key is one empty word.
void split_words(std::string_view key, std::vector<std::string_view>& out) {
  out.clear();
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = key.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(key.substr(start));
      return;
    }
    out.push_back(key.substr(start, dot - start));
    start = dot + 1;
  }
}

bool topic_matches(std::string_view pattern, std::string_view key) {
  std::vector<std::string_view> words;
  std::vector<std::string_view> parts;
  split_words(key, words);
  split_words(pattern, parts);
  const std::size_t n = words.size();
  // reach[j]: message position j can be reached after the pattern words so far.
  std::vector<char> reach(n + 1, 0);
  std::vector<char> next(n + 1, 0);
  reach[0] = 1;
  for (const std::string_view w : parts) {
    std::fill(next.begin(), next.end(), 0);
    if (w == "#") {
      bool any = false;
      for (std::size_t j = 0; j <= n; ++j) {
        any = any || reach[j] != 0;
        next[j] = any ? 1 : 0;
      }
    } else {
      const bool star = w == "*";
      for (std::size_t j = 0; j < n; ++j) {
        if (reach[j] == 0) continue;
        if (star || words[j] == w) next[j + 1] = 1;
      }
    }
    reach.swap(next);
  }
  return reach[n] != 0;
}

}  // namespace

bool route_matches(std::uint8_t kind, std::string_view pattern, std::string_view key) noexcept {
  switch (kind) {
    case static_cast<std::uint8_t>(AmqpExchangeKind::Direct): return pattern == key;
    case static_cast<std::uint8_t>(AmqpExchangeKind::Fanout): return true;
    default: return topic_matches(pattern, key);
  }
}

bool BrokerStateMachine::binding_exists(const Bindings& bindings, const ProjectId& project, std::string_view exchange,
                                        std::string_view queue, std::string_view routing_key) {
  return std::any_of(bindings.begin(), bindings.end(), [&](const BindingEntry& e) {
    return e.first.project == project && e.second.exchange == exchange && e.second.queue == queue &&
           e.second.routing_key == routing_key;
  });
}

Result<TargetSet> BrokerStateMachine::amqp_targets(const ProjectId& project, std::string_view exchange,
                                                   std::string_view routing_key) const {
  TargetSet targets;
  if (exchange.empty()) {
    const auto q = queues->find(ObjectKey{project, std::string(routing_key)});
    if (q != queues->end()) targets.push_back(q->second.stream);
    return targets;
  }
  const auto x = exchanges->find(ObjectKey{project, std::string(exchange)});
  if (x == exchanges->end()) return broker_error(ErrorCode::InvalidData, "exchange does not exist");
  const auto kind = static_cast<std::uint8_t>(x->second.kind);
  ObjectKey lookup{project, std::string()};
  for (const BindingEntry& e : *bindings) {
    if (e.first.project != project || e.second.exchange != exchange) continue;
    if (!route_matches(kind, e.second.routing_key, routing_key)) continue;
    lookup.name = e.second.queue;
    const auto q = queues->find(lookup);
    if (q != queues->end()) targets.push_back(q->second.stream);
  }
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  return targets;
}

}  // namespace qv::server::broker
