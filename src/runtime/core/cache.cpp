// The engine's cluster cache operations over the disk prefix stores of loaded hybrid
// models. The registry mutex is held around every use of a store, so a store cannot be
// freed (its model unloaded) while it is in use; the store's own mutex is always taken
// inside it. The file work of these operations (the directory refresh of the ads,
// whole-file reads, the write of an accepted blob) runs under the registry mutex.
#include <mutex>
#include <new>

#include "engine/kv_store.h"
#include "engine/runner/runner.h"
#include "runtime/runtime.h"

namespace runtime {

engine::kv_store::DiskStore* RealEngine::diskOf(std::string_view id) const {
  LoadedModel* lm = findLoaded(id);
  if (lm == nullptr || lm->model == nullptr) return nullptr;
  return lm->model->disk.get();
}

std::vector<CacheAd> RealEngine::cacheIndex() noexcept {
  try {
    std::vector<CacheAd> out;
    std::lock_guard<std::mutex> lk(models_mu_);
    for (LoadedModel* lm : models_) {
      engine::kv_store::DiskStore* store = diskOf(lm->id);
      if (store == nullptr) continue;
      for (const auto& ad : store->topAds()) {
        CacheAd c;
        c.model = lm->id;
        c.n = ad.n;
        c.bytes = ad.bytes;
        c.compat = store->compat();
        std::copy(ad.digest.begin(), ad.digest.end(), c.digest.begin());
        out.push_back(std::move(c));
      }
    }
    return out;
  } catch (const std::bad_alloc&) {
    return {};
  }
}

std::optional<std::vector<std::uint8_t>> RealEngine::cacheBlob(std::string_view id, std::string_view digest) noexcept {
  std::lock_guard<std::mutex> lk(models_mu_);
  engine::kv_store::DiskStore* store = diskOf(id);
  if (store == nullptr) return std::nullopt;
  return store->readBlobByDigest(digest);
}

bool RealEngine::cacheWants(std::string_view id, std::string_view digest, std::uint64_t bytes,
                            std::string_view compat) noexcept {
  std::lock_guard<std::mutex> lk(models_mu_);
  engine::kv_store::DiskStore* store = diskOf(id);
  if (store == nullptr || compat != store->compat() || digest.size() != engine::kv_store::DIGEST_LEN) return false;
  return store->wants(digest, bytes);
}

bool RealEngine::cacheAccept(std::string_view id, std::span<const std::uint8_t> bytes) noexcept {
  std::lock_guard<std::mutex> lk(models_mu_);
  engine::kv_store::DiskStore* store = diskOf(id);
  if (store == nullptr) return false;
  return store->acceptBlob(bytes);
}

std::vector<CacheAd> Engine::cacheIndex() const noexcept {
  if (RealEngine* r = real()) return r->cacheIndex();
  return {};
}

std::optional<std::vector<std::uint8_t>> Engine::cacheBlob(std::string_view model,
                                                           std::string_view digest) const noexcept {
  if (RealEngine* r = real()) return r->cacheBlob(model, digest);
  return std::nullopt;
}

bool Engine::cacheWants(std::string_view model, std::string_view digest, std::uint64_t bytes,
                        std::string_view compat) const noexcept {
  if (RealEngine* r = real()) return r->cacheWants(model, digest, bytes, compat);
  return false;
}

bool Engine::cacheAccept(std::string_view model, std::span<const std::uint8_t> bytes) const noexcept {
  if (RealEngine* r = real()) return r->cacheAccept(model, bytes);
  return false;
}

}  // namespace runtime
