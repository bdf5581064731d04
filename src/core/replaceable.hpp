#pragma once
// The holder behind a collaborator's current()/setCurrent(): a default instance made on first use, or
// the one a caller installed. get() hands out shared ownership, so an instance replaced while a call
// runs on it lives until that call returns.
#include <memory>
#include <mutex>

namespace dm {

template <typename Service>
class Replaceable {
 public:
  std::shared_ptr<Service> get() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!instance_) instance_ = std::make_shared<Service>();
    return instance_;
  }
  /// nullptr restores the default, made again on next use.
  void set(std::shared_ptr<Service> instance) {
    std::lock_guard<std::mutex> lock(mutex_);
    instance_ = std::move(instance);
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<Service> instance_;
};

}  // namespace dm
