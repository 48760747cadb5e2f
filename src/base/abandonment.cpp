/*
 * Tracks which job each thread is working for and lets a job be told to stop.
 */
#include "base/abandonment.h"

namespace tf {
namespace {

thread_local Abandonment* t_job = nullptr;

}  // namespace

void Abandonment::abandon() {
  std::lock_guard lock(mutex_);
  abandoned_.store(true);
}

bool Abandonment::abandoned() {
  return abandoned_.load();
}

void Abandonment::check() {
  if (abandoned()) throw JobAbandoned();
}

Abandonment::Scope::Scope(Abandonment& job) : outer_(t_job) {
  t_job = &job;
}

Abandonment::Scope::~Scope() {
  // Scopes on one thread must close in reverse order, so that each restores the job before it.
  t_job = outer_;
}

Abandonment* Abandonment::on_this_thread() {
  return t_job;
}

}  // namespace tf
