// The state a case starts from, whatever ran before it in this process. The shared state goes back
// to its start values, the stop record to what a runnable cycle leaves, and every step machine
// (one per process, shared by every component) through its own reset: a call with start false.
// The rigs call restoreStartState when they start and endComponent when they end.
#pragma once

#include <memory>
#include <string>

#include "Global.h"
#include "OvraCobot.h"
#include "TestSchedule.h"
#include "VibrationTestHandler.h"

namespace vb::test {

// How often this process has restored the start state: 0 while every machine is still as the
// program starts.
inline int& startStateRestores() {
  static int restores = 0;
  return restores;
}

inline void restoreStartState(VibrationTestHandler& c) {
  ++startStateRestores();
  GlobalValue::restoreStartValues();
  VibrationTestHandler::resetStopRobot();

  const unsigned char joint = 0;
  const unsigned int no_order = 0;
  const double zero = 0.0;
  bool done = false;
  // The component's own machines, called past any override a test component puts in their place.
  using C = VibrationTestHandler;
  c.C::resetId(false, done);
  c.C::velocityTraversal(false, joint, kTravel, kSpeedStart, kSpeedMax, kSpeedStep);
  c.C::vibrationPhaseId(false, joint, kTravel, kPhaseScanCurrent, kPhaseStart, kPhaseMax,
                        kPhaseStep);
  c.C::vibrationCurrentId(false, joint, kTravel, kCurrentStart, kCurrentMax, kCurrentStep);
  c.C::verifyIdResult(false, joint, kTravel);
  c.C::setPhaseAndCurrent(false, done, joint, no_order, zero, zero, no_order, zero, zero, no_order,
                          zero, zero);
  c.C::resetPhaseAndCurrent(false, done, joint);
  c.C::setParamToControllerFile(false, done, joint, zero, zero, zero);
  c.C::resetParamToControllerFile(false, done, joint);
}

// Destroys a component and frees the SDK client that the program keeps for the whole process.
template <class Component>
void destroyComponent(std::unique_ptr<Component>& component) {
  if (!component) return;
  OvraRPC::OvraCobot* const sdk = component->cobot;
  component.reset();
  delete sdk;
}

// The end of a case's component: the start state restored for the next case, the component gone.
template <class Component>
void endComponent(std::unique_ptr<Component>& component) {
  if (!component) return;
  restoreStartState(*component);
  destroyComponent(component);
}

// A component of the test's own, without a rig: starts and ends as a rig's does.
class StandaloneComponent {
 public:
  StandaloneComponent(std::string const& address, unsigned port)
      : component_(std::make_unique<VibrationTestHandler>("hello", address, port)) {
    restoreStartState(*component_);
  }
  StandaloneComponent(const StandaloneComponent&) = delete;
  StandaloneComponent& operator=(const StandaloneComponent&) = delete;
  ~StandaloneComponent() { endComponent(component_); }

  VibrationTestHandler& operator*() const { return *component_; }
  VibrationTestHandler* operator->() const { return component_.get(); }

 private:
  std::unique_ptr<VibrationTestHandler> component_;
};

}  // namespace vb::test
