#pragma once
// The idempotency store: every request that changes the computer runs through
// run_idempotent. The first request with a key reserves it on disk (one hard
// link, so of racing requests exactly one wins), runs its work once and
// stores the value; a repeat gets the stored value, a key reused for another
// request is refused, and a reservation without a result (the agent stopped
// during the work) answers "uncertain" and never runs the work again.
// Records live in `side-effect-receipts` (0700, files 0600: results can hold
// command output); the store keeps nothing in memory.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/fleet/fleet_limits.h"
#include "common/result.h"

namespace kelvo::agent::fleet {

using SideEffectWork = std::function<nlohmann::json()>;

// Where a request stands while the store works on it; tests stop a process
// after each to prove the records are never left half made.
enum class StoreStep {
  ReservationTempCreated,
  ReservationTempSynced,
  ReservationLinked,
  ReservationTempRemoved,
  ReservationFolderSynced,
  WorkDone,
  ResultStored,
  ResultFolderSynced,
};

struct IdempotencyStore {
  std::filesystem::path folder;
  // The device part of request ids; empty: agent.json's device_id, or
  // "unenrolled-device" when it cannot be loaded (read for every request).
  std::function<std::string()> device_part;
  ReceiptLimits limits{};
  std::function<void(StoreStep)> after_step;  // tests only
};

// agent_config_dir() / "side-effect-receipts".
std::filesystem::path side_effect_receipts_dir();

// Runs `work` at most once for the request (op, args), identified by
// args.idempotencyKey under args._idempotencyNamespace. Never fails: every
// outcome is a value.
nlohmann::json run_idempotent(std::string_view op, const nlohmann::json& args, const SideEffectWork& work,
                              std::optional<std::filesystem::path> folder = std::nullopt);
nlohmann::json run_idempotent(const IdempotencyStore& store, std::string_view op, const nlohmann::json& args,
                              const SideEffectWork& work);

// {"schema":2,"op":op,"requestSha256":hex of the canonical arguments without
// the key and namespace members}.
nlohmann::json idempotency_binding(std::string_view op, const nlohmann::json& args);

// SHA-256 hex of "v2" NUL device NUL namespace NUL key.
std::string idempotency_request_id(std::string_view device, std::string_view name_space, std::string_view key);

nlohmann::json idempotency_conflict_value();

// The stored value when the result file holds this binding and a value.
std::optional<nlohmann::json> read_side_effect_result(const std::filesystem::path& result_path,
                                                      const nlohmann::json& binding);

// Creates the reservation file complete and in one step (temporary file, sync,
// hard link). `already_exists` tells a reservation that is there from a failure.
struct ReserveError {
  bool already_exists = false;
  std::string message;
};
std::optional<ReserveError> reserve_side_effect(const std::filesystem::path& path, const nlohmann::json& record,
                                                const std::function<void(StoreStep)>& after_step = {});

// Compact JSON, replaced atomically (0600).
Result<void> write_json_atomic(const std::filesystem::path& path, const nlohmann::json& value);

// Best effort fsync of a folder.
void flush_dir(const std::filesystem::path& folder);

// Keeps the newest limits.keep_files receipt files (".pending", ".result",
// ".tmp-") and none older than limits.max_age; other entries are never touched.
void purge_receipts(const std::filesystem::path& folder, const ReceiptLimits& limits = {});

}  // namespace kelvo::agent::fleet
