/*
 * Wraps a generated RPC client for a robot controller. Each OvraCobot method forwards one call to
 * RPCRobotClient, which uses a Thrift binary protocol over a buffered TCP socket. A std::exception
 * from the call is caught, its text is kept for last_error, and the method returns a fixed error
 * value instead. The constructor builds the connection and open connects it; ConnectionTransport
 * and CallProtocol keep a call that failed part-way from corrupting later calls. A separate sender
 * thread, started by start_realtime_thread and stopped through the stop_send flag, sends UDP
 * datagrams built from a caller's record function. The server address, the error text and the
 * sender are process-wide state that every client shares.
 */
#include "OvraCobot.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <thrift/TApplicationException.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <type_traits>

#include "RPCRobot.h"

namespace OvraRPC {

using apache::thrift::TApplicationException;
using apache::thrift::protocol::T_EXCEPTION;
using apache::thrift::protocol::T_REPLY;
using apache::thrift::protocol::TBinaryProtocolT;
using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocol;
using apache::thrift::transport::TBufferedTransport;
using apache::thrift::transport::TSocket;
using apache::thrift::transport::TTransport;

// A class-wide OP in which both trigger halves hold the same values, field for field.
OP OvraCobot::op_ = {0, 1, false, 0.0, 0.0, "", 0, 1, false, 0.0, 0.0, ""};

namespace {

// Far above anything the controller sends, so that a corrupt length field is an ordinary failure
// and not a request for gigabytes.
constexpr int32_t kMaxStringBytes = 16 * 1024 * 1024;
// Limits, per string and per container in a reply, that the protocol enforces while reading. A
// length above them fails the call instead of allocating.
constexpr int32_t kMaxContainerElements = 1000000;

// Handed to TSocket::setConnTimeout, which takes milliseconds, so open gives up on an unreachable
// controller after three seconds.
constexpr int kConnectTimeoutMs = 3000;
// UDP port on the controller that receives the sender's datagrams; the address is whatever
// server_IP holds when the sender starts.
constexpr uint16_t kRealTimePort = 2011;
// Stack size and SCHED_FIFO priority for the sender thread. The fallback thread in
// create_sender_thread keeps the stack size but drops the priority.
constexpr size_t kSenderStackBytes = 20480;
constexpr int kSenderPriority = 80;

// Shared by every client of the process. server_IP and s_err_msg are guarded by state_mutex.
std::mutex state_mutex;
// Written by every OvraCobot constructor, so it holds the address of the most recently built
// client; thread_fun reads it once when a sender starts.
std::string server_IP;
// Text of the most recent caught failure from any client. It is replaced on each failure and never
// cleared on success, so it can describe an older call.
std::string s_err_msg;

// The real-time sender. stop_send is true while no sender may run; the sender reads it on every
// pass. thread_ and thread_created are guarded by sender_mutex; sock_fd is -1 while no socket is
// open.
std::atomic<bool> stop_send{false};
// Set only by start_realtime_thread, always to a non-null function, and read again by the sender
// on every pass.
std::atomic<RealTimeData (*)()> s_callback{nullptr};
// Written by the sender once its socket exists and taken back with exchange in reap_sender, so
// each descriptor is closed exactly once.
std::atomic<int> sock_fd{-1};
std::mutex sender_mutex;
// Both are valid only while thread_created is true. That flag marks a thread that was created and
// not yet joined, so pthread_join is never called twice on one thread.
pthread_t thread_{};
bool thread_created = false;

// The buffered transport of the connection. A request that failed while it was being written can
// leave its first bytes in the write buffer, and a reply that failed while it was being read can
// leave the rest of its bytes in the read buffer; a new connection must not inherit either, or the
// controller would wait forever for the rest of a request it never gets. A closed connection keeps
// neither. And a close whose flush fails still closes the socket, so that open can connect again.
class ConnectionTransport : public TBufferedTransport {
 public:
  using TBufferedTransport::TBufferedTransport;

  // Resets the read and write buffers before connecting. Anything left by a failed call on the old
  // connection is dropped instead of being sent or parsed on the new one.
  void open() override {
    initPointers();
    TBufferedTransport::open();
  }

  // The base close flushes pending writes before it closes the socket. If that flush throws, this
  // method still closes the underlying socket and empties the buffers, then rethrows so the caller
  // still sees the error.
  void close() override {
    try {
      TBufferedTransport::close();
    } catch (...) {
      getUnderlyingTransport()->close();
      initPointers();
      throw;
    }
    // A close that succeeds also empties both buffers, so a later open starts clean even without
    // its own reset.
    initPointers();
  }
};

// The binary protocol, one call at a time.
//
// The library raises the nesting depth on entry to every struct it reads and lowers it on exit,
// but a raise past the limit throws before anything would lower it again: every reply nested too
// deep would leave the depth one higher for good, on every later connection, until no reply reads
// at all. So a call after one that did not read its reply to the end starts from fresh depths.
//
// A message that is not the call's reply (one for another method, or one neither a reply nor an
// exception) fails the call at once. The generated client would skip it and read on for a reply
// that may never come, and take the bytes of whatever comes next for its result. Closing the
// connection keeps anything that followed that message from being read by a later call.
class CallProtocol : public TBinaryProtocolT<TTransport> {
 public:
  using TBinaryProtocolT::TBinaryProtocolT;

  // Runs at the start of every request the generated client sends. It records the method name so
  // that readMessageBegin_virt can check the reply against it.
  uint32_t writeMessageBegin_virt(const std::string& name, const TMessageType type,
                                  const int32_t seqid) override {
    // replyEnded_ is false when the previous call threw after its request began but before
    // readMessageEnd, for example on a depth-limit or transport error in the middle of a reply.
    // Only then is the base rebuilt over the same transport.
    if (!replyEnded_) {
      // The depths are all that the base holds besides the transport and the limit, and a new
      // protocol over the same transport has both depths at 0.
      static_cast<TProtocol&>(*this) = TBinaryProtocolT<TTransport>(ptrans_);
    }
    replyEnded_ = false;
    request_ = name;
    return writeMessageBegin(name, type, seqid);
  }

  // Runs first when any reply is read. It accepts only an exception message, whatever its name, or
  // a reply whose name equals the name recorded by the last writeMessageBegin_virt. Anything else
  // closes the connection and throws.
  uint32_t readMessageBegin_virt(std::string& name, TMessageType& type, int32_t& seqid) override {
    const uint32_t size = readMessageBegin(name, type, seqid);
    // The library stores the type byte from the wire in the enum unchecked; a value outside the
    // enum's range must not be read back through it.
    std::underlying_type_t<TMessageType> wire_type;
    // Copying the bytes of the enum into its underlying integer type reads the wire value without
    // ever converting it back through TMessageType.
    std::memcpy(&wire_type, &type, sizeof wire_type);
    // Example: after a request named "get_tcp_pose", a T_REPLY named "get_tcp_pose" passes, a
    // T_REPLY named "get_wobj" throws WRONG_METHOD_NAME, and a message of type 1 throws
    // INVALID_MESSAGE_TYPE.
    if (wire_type == T_EXCEPTION || (wire_type == T_REPLY && name == request_)) return size;
    try {
      // The socket is closed before the throw, so the caller must call open again before any
      // further call can succeed.
      ptrans_->close();
    } catch (const std::exception&) {
      // The socket is closed all the same.
    }
    if (wire_type == T_REPLY) {
      throw TApplicationException(
          TApplicationException::WRONG_METHOD_NAME,
          request_ + " failed: reply for \"" + name + "\"; connection closed");
    }
    throw TApplicationException(TApplicationException::INVALID_MESSAGE_TYPE,
                                request_ + " failed: message of type " + std::to_string(wire_type) +
                                    " instead of a reply; connection closed");
  }

  // Reached only after a reply has been read in full, so the protocol's nesting depths are known
  // to be back at zero for the next call.
  uint32_t readMessageEnd_virt() override {
    replyEnded_ = true;
    return readMessageEnd();
  }

 private:
  std::string request_;     // the name of the call under way
  bool replyEnded_ = true;  // the last call read its reply to the end, so its depths are back at 0
};

// The lock and the string assignment can themselves throw. Because the function is noexcept, those
// errors are swallowed so that a failing call still returns its error value.
void keep_error(const std::exception& e) noexcept {
  try {
    std::lock_guard<std::mutex> lock(state_mutex);
    s_err_msg = e.what();
  } catch (...) {
    // Keeping the text is a courtesy; the error value is what the caller relies on.
  }
}

// Runs call and returns its value. On any std::exception it records the text and returns
// error_value instead. Exceptions not derived from std::exception are not caught here and reach
// the caller.
template <typename R, typename Call>
R guarded(R error_value, Call&& call) {
  try {
    return call();
  } catch (const std::exception& e) {
    keep_error(e);
    return error_value;
  }
}

// Same as above for calls with no return value. Results passed by reference carry the only
// outcome, so the caller learns of a failure only from last_error.
template <typename Call>
void guarded(Call&& call) {
  try {
    call();
  } catch (const std::exception& e) {
    keep_error(e);
  }
}

}  // namespace

// Returns a copy taken under the lock, so the text stays valid while another thread records a new
// failure.
std::string last_error() {
  std::lock_guard<std::mutex> lock(state_mutex);
  return s_err_msg;
}

// Copies the caller-facing OP into the generated Op type field by field, once for each trigger
// half. Every motion call that takes an OP converts it here.
Op change_param(const OP& op) {
  Op result;
  result.time_or_dist_1 = op.time_or_dist_1;
  result.trig_io_1 = op.trig_io_1;
  result.trig_value_1 = op.trig_value_1;
  result.trig_time_1 = op.trig_time_1;
  result.trig_dist_1 = op.trig_dist_1;
  result.trig_event_1 = op.trig_event_1;
  result.time_or_dist_2 = op.time_or_dist_2;
  result.trig_io_2 = op.trig_io_2;
  result.trig_value_2 = op.trig_value_2;
  result.trig_time_2 = op.trig_time_2;
  result.trig_dist_2 = op.trig_dist_2;
  result.trig_event_2 = op.trig_event_2;
  return result;
}

// Builds the transport stack but does not connect; open must succeed before any forwarded call can
// reach the controller. client_ is owned by this object and deleted in the destructor.
OvraCobot::OvraCobot(std::string ip, unsigned port) {
  {
    std::lock_guard<std::mutex> lock(state_mutex);
    // Sets the address for every later sender in the process, not just for senders started through
    // this client.
    server_IP = ip;
  }
  // A sender already running, possibly for an earlier client, leaves its loop on its next pass.
  // Its thread and socket stay until start_realtime_thread or end_realtime_thread reaps them.
  stop_send.store(true);
  socket_ = std::make_shared<TSocket>(ip, static_cast<int>(port));
  socket_->setConnTimeout(kConnectTimeoutMs);
  socket_->setKeepAlive(true);
  transport_ = std::make_shared<ConnectionTransport>(socket_);
  auto protocol = std::make_shared<CallProtocol>(transport_);
  // These limits apply to the reading side of every call made through this client.
  protocol->setStringSizeLimit(kMaxStringBytes);
  protocol->setContainerSizeLimit(kMaxContainerElements);
  protocol_ = protocol;
  client_ = new RPCRobotClient(protocol_);
}

OvraCobot::~OvraCobot() { delete client_; }

// Stops any running sender before reconnecting. start_realtime_thread must be called again
// afterwards to send real-time data.
int OvraCobot::open() {
  stop_send.store(true);
  return guarded(kErrorValue, [&] {
    // Bytes the old connection left unread (after a reply that failed half-way) would be taken
    // as the start of the new connection's first reply. borrow() never reads the socket.
    uint32_t buffered = 1;
    // borrow asks for at least one byte. If any are buffered, it sets buffered to the full count
    // and consume drops them all; for example, 37 leftover bytes give buffered = 37. If nothing is
    // buffered, it returns null and nothing is consumed.
    if (transport_->borrow(nullptr, &buffered) != nullptr) transport_->consume(buffered);
    // A connect failure, including the three-second timeout, surfaces as an exception and becomes
    // kErrorValue, with its text kept for last_error.
    transport_->open();
    return 0;
  });
}

// Closes only the RPC connection. The real-time sender, which uses its own UDP socket, keeps
// running.
int OvraCobot::close() {
  return guarded(kErrorValue, [&] {
    transport_->close();
    return 0;
  });
}

std::string OvraCobot::get_version() { return "2.9.0"; }

// Every list in status is emptied before the call, so after a failure the lists are empty. The
// scalar fields keep whatever values they held before.
void OvraCobot::getRobotStatus(RobotStatusList& status) {
  RobotStatus reply;
  for (auto* list :
       {&status.jointExpectPosition, &status.jointExpectVelocity, &status.jointExpectAccelera,
        &status.jointActualPosition, &status.jointActualVelocity, &status.jointActualAccelera,
        &status.jointActualCurrent, &status.jointTemperature, &status.driverTemperature,
        &status.cartExpectPosition, &status.cartExpectVelocity, &status.cartExpectAccelera,
        &status.cartActualPosition, &status.cartActualVelocity, &status.cartActualAccelera}) {
    list->clear();
  }
  status.slaveReady.clear();
  // The reply arrives in the generated RobotStatus and is copied member by member into the
  // caller's RobotStatusList. Nothing is copied unless the whole call succeeded.
  guarded([&] {
    client_->getRobotStatus(reply);
    status.collision = reply.collision;
    status.collisionAxis = reply.collisionAxis;
    status.emcStopSignal = reply.emcStopSignal;
    status.robotState = reply.robotState;
    status.robotError = reply.robotError;
    status.jointExpectPosition = reply.jointExpectPosition;
    status.jointExpectVelocity = reply.jointExpectVelocity;
    status.jointExpectAccelera = reply.jointExpectAccelera;
    status.jointActualPosition = reply.jointActualPosition;
    status.jointActualVelocity = reply.jointActualVelocity;
    status.jointActualAccelera = reply.jointActualAccelera;
    status.jointActualCurrent = reply.jointActualCurrent;
    status.jointTemperature = reply.jointTemperature;
    status.driverTemperature = reply.driverTemperature;
    status.cartExpectPosition = reply.cartExpectPosition;
    status.cartExpectVelocity = reply.cartExpectVelocity;
    status.cartExpectAccelera = reply.cartExpectAccelera;
    status.cartActualPosition = reply.cartActualPosition;
    status.cartActualVelocity = reply.cartActualVelocity;
    status.cartActualAccelera = reply.cartActualAccelera;
    status.slaveReady = reply.slaveReady;
  });
}

// Works like getRobotStatus: the lists are cleared first and filled only from a complete IOStatus
// reply.
void OvraCobot::getRobotIOStatus(IOStatusList& status) {
  IOStatus reply;
  status.analogCurrentOutputs.clear();
  status.analogVoltageOutputs.clear();
  for (auto* list : {&status.digitalInputs, &status.digitalOutputs, &status.toolIOIn,
                     &status.toolIOOut, &status.toolButton}) {
    list->clear();
  }
  guarded([&] {
    client_->getRobotIOStatus(reply);
    status.analogCurrentOutputs = reply.analogCurrentOutputs;
    status.analogVoltageOutputs = reply.analogVoltageOutputs;
    status.digitalInputs = reply.digitalInputs;
    status.digitalOutputs = reply.digitalOutputs;
    status.toolIOIn = reply.toolIOIn;
    status.toolIOOut = reply.toolIOOut;
    status.toolButton = reply.toolButton;
  });
}

// Forwarding methods, in the service's order.

int OvraCobot::power_on(bool block) {
  // The forwarding methods that follow share one pattern. An int result becomes kErrorValue, a
  // double result becomes kDoubleErrorValue, and a bool result becomes the literal passed to
  // guarded when the call throws.
  return guarded(kErrorValue, [&] { return client_->power_on(block); });
}

int OvraCobot::power_off(bool block) {
  return guarded(kErrorValue, [&] { return client_->power_off(block); });
}

int OvraCobot::enable(bool block) {
  return guarded(kErrorValue, [&] { return client_->enable(block); });
}

int OvraCobot::disable(bool block) {
  return guarded(kErrorValue, [&] { return client_->disable(block); });
}

int OvraCobot::shutdown(bool block) {
  return guarded(kErrorValue, [&] { return client_->shutdown(block); });
}

int OvraCobot::stop(bool block) {
  return guarded(kErrorValue, [&] { return client_->stop(block); });
}

int OvraCobot::pause(bool block) {
  return guarded(kErrorValue, [&] { return client_->pause(block); });
}

int OvraCobot::resume(bool block) {
  return guarded(kErrorValue, [&] { return client_->resume(block); });
}

int OvraCobot::run_program(const std::string& name, bool block) {
  return guarded(kErrorValue, [&] { return client_->run_program(name, block); });
}

int OvraCobot::set_tool_data(const std::string& name, const std::vector<double>& tool_offset,
                             const std::vector<double>& payload,
                             const std::vector<double>& inertia_tensor) {
  return guarded(kErrorValue, [&] {
    return client_->set_tool_data(name, tool_offset, payload, inertia_tensor);
  });
}

// result is cleared inside the guarded call, so after a failure it is empty instead of holding the
// previous answer.
void OvraCobot::get_tool_load(std::vector<double>& result) {
  guarded([&] {
    result.clear();
    client_->get_tool_load(result);
  });
}

void OvraCobot::get_tcp_offset(std::vector<double>& result) {
  guarded([&] {
    result.clear();
    client_->get_tcp_offset(result);
  });
}

int OvraCobot::set_wobj(const std::string& name, const std::vector<double>& wobj) {
  return guarded(kErrorValue, [&] { return client_->set_wobj(name, wobj); });
}

int OvraCobot::set_wobj_offset(const std::vector<double>& wobj) {
  return guarded(kErrorValue, [&] { return client_->set_wobj_offset(wobj); });
}

void OvraCobot::get_wobj(std::vector<double>& result) {
  guarded([&] {
    result.clear();
    client_->get_wobj(result);
  });
}

void OvraCobot::cal_fkine(std::vector<double>& result, const std::vector<double>& joints_position,
                          const std::vector<double>& tool, const std::vector<double>& wobj) {
  // result is not cleared here, so after a failure it need not be empty and should not be trusted
  // without checking last_error.
  guarded([&] { client_->cal_fkine(result, joints_position, tool, wobj); });
}

void OvraCobot::cal_ikine(std::vector<double>& result, const std::vector<double>& p,
                          const std::vector<double>& q_near, const std::vector<double>& tool,
                          const std::vector<double>& wobj) {
  guarded([&] { client_->cal_ikine(result, p, q_near, tool, wobj); });
}

int OvraCobot::set_standard_digital_out(short num, bool value, bool block) {
  return guarded(kErrorValue, [&] { return client_->set_standard_digital_out(num, value, block); });
}

int OvraCobot::set_tool_digital_out(short num, bool value, bool block) {
  return guarded(kErrorValue, [&] { return client_->set_tool_digital_out(num, value, block); });
}

// A failure reads as false, the same as a real false input, so only last_error tells the two
// apart.
bool OvraCobot::get_standard_digital_in(short num) {
  return guarded(false, [&] { return client_->get_standard_digital_in(num); });
}

bool OvraCobot::get_standard_digital_out(short num) {
  return guarded(false, [&] { return client_->get_standard_digital_out(num); });
}

bool OvraCobot::get_tool_digital_in(short num) {
  return guarded(false, [&] { return client_->get_tool_digital_in(num); });
}

bool OvraCobot::get_tool_digital_out(short num) {
  return guarded(false, [&] { return client_->get_tool_digital_out(num); });
}

bool OvraCobot::get_config_digital_in(short num) {
  return guarded(false, [&] { return client_->get_config_digital_in(num); });
}

// kDoubleErrorValue comes back on failure; a reading equal to that value cannot be told from an
// error by the value alone.
double OvraCobot::get_standard_analog_voltage_in(short num) {
  return guarded(kDoubleErrorValue, [&] { return client_->get_standard_analog_voltage_in(num); });
}

double OvraCobot::get_tool_analog_voltage_in(short num) {
  return guarded(kDoubleErrorValue, [&] { return client_->get_tool_analog_voltage_in(num); });
}

double OvraCobot::get_standard_analog_current_in(short num) {
  return guarded(kDoubleErrorValue, [&] { return client_->get_standard_analog_current_in(num); });
}

int OvraCobot::set_standard_analog_voltage_out(short num, double value, bool block) {
  return guarded(kErrorValue,
                 [&] { return client_->set_standard_analog_voltage_out(num, value, block); });
}

int OvraCobot::set_standard_analog_current_out(short num, double value, bool block) {
  return guarded(kErrorValue,
                 [&] { return client_->set_standard_analog_current_out(num, value, block); });
}

void OvraCobot::read_raw_data_485(std::vector<signed char>& result, int len) {
  guarded([&] {
    result.clear();
    client_->read_raw_data_485(result, len);
  });
}

void OvraCobot::read_raw_data_485_ht(std::vector<signed char>& result,
                                     const std::vector<signed char>& head,
                                     const std::vector<signed char>& tail) {
  guarded([&] { client_->read_raw_data_485_ht(result, head, tail); });
}

void OvraCobot::read_raw_data_485_h(std::vector<signed char>& result,
                                    const std::vector<signed char>& head, int len) {
  guarded([&] { client_->read_raw_data_485_h(result, head, len); });
}

bool OvraCobot::write_raw_data_485(const std::vector<signed char>& data) {
  return guarded(false, [&] { return client_->write_raw_data_485(data); });
}

bool OvraCobot::write_raw_data_485_h(const std::vector<signed char>& data,
                                     const std::vector<signed char>& head) {
  // A failure yields true here, so the return value alone does not show that the write failed.
  return guarded(true, [&] { return client_->write_raw_data_485_h(data, head); });
}

bool OvraCobot::write_raw_data_485_ht(const std::vector<signed char>& data,
                                      const std::vector<signed char>& head,
                                      const std::vector<signed char>& tail) {
  return guarded(true, [&] { return client_->write_raw_data_485_ht(data, head, tail); });
}

void OvraCobot::tool_read_raw_data_485(std::vector<signed char>& result, int len) {
  // These tool-side reads pass result straight through without clearing it first, unlike
  // read_raw_data_485.
  guarded([&] { client_->tool_read_raw_data_485(result, len); });
}

void OvraCobot::tool_read_raw_data_485_h(std::vector<signed char>& result,
                                         const std::vector<signed char>& head, int len) {
  guarded([&] { client_->tool_read_raw_data_485_h(result, head, len); });
}

void OvraCobot::tool_read_raw_data_485_ht(std::vector<signed char>& result,
                                          const std::vector<signed char>& head,
                                          const std::vector<signed char>& tail) {
  guarded([&] { client_->tool_read_raw_data_485_ht(result, head, tail); });
}

bool OvraCobot::tool_write_raw_data_485(const std::vector<signed char>& data) {
  return guarded(false, [&] { return client_->tool_write_raw_data_485(data); });
}

bool OvraCobot::tool_write_raw_data_485_h(const std::vector<signed char>& data,
                                          const std::vector<signed char>& head) {
  return guarded(true, [&] { return client_->tool_write_raw_data_485_h(data, head); });
}

bool OvraCobot::tool_write_raw_data_485_ht(const std::vector<signed char>& data,
                                           const std::vector<signed char>& head,
                                           const std::vector<signed char>& tail) {
  return guarded(true, [&] { return client_->tool_write_raw_data_485_ht(data, head, tail); });
}

void OvraCobot::read_raw_data_can(std::vector<signed char>& result) {
  guarded([&] { client_->read_raw_data_can(result); });
}

bool OvraCobot::write_raw_data_can(int id, const std::vector<signed char>& data) {
  return guarded(false, [&] { return client_->write_raw_data_can(id, data); });
}

bool OvraCobot::get_function_digital_in(short num) {
  // A failure reads as true for this query, and the same holds for get_function_digital_out and
  // the function register queries below.
  return guarded(true, [&] { return client_->get_function_digital_in(num); });
}

bool OvraCobot::get_function_digital_out(short num) {
  return guarded(true, [&] { return client_->get_function_digital_out(num); });
}

bool OvraCobot::read_bool_reg(short num) {
  return guarded(false, [&] { return client_->read_bool_reg(num); });
}

int OvraCobot::read_word_reg(short num) {
  // A register holding the same value as kErrorValue cannot be told from a failed read by the
  // return value alone.
  return guarded(kErrorValue, [&] { return client_->read_word_reg(num); });
}

double OvraCobot::read_float_reg(short num) {
  return guarded(kDoubleErrorValue, [&] { return client_->read_float_reg(num); });
}

int OvraCobot::write_bool_reg(short num, bool value) {
  return guarded(kErrorValue, [&] { return client_->write_bool_reg(num, value); });
}

int OvraCobot::write_word_reg(short num, int value) {
  return guarded(kErrorValue, [&] { return client_->write_word_reg(num, value); });
}

int OvraCobot::write_float_reg(short num, double value) {
  return guarded(kErrorValue, [&] { return client_->write_float_reg(num, value); });
}

bool OvraCobot::get_function_reg_in(short num) {
  return guarded(true, [&] { return client_->get_function_reg_in(num); });
}

bool OvraCobot::get_function_reg_out(short num) {
  return guarded(true, [&] { return client_->get_function_reg_out(num); });
}

int OvraCobot::movej(const std::vector<double>& joints_list, double v, double a, double r,
                     bool block, const OP& op) {
  // The OP is converted with change_param inside the guarded call, so every motion command that
  // follows sends both trigger halves with its request.
  return guarded(kErrorValue,
                 [&] { return client_->movej(joints_list, v, a, r, block, change_param(op)); });
}

int OvraCobot::movej_pose(const std::vector<double>& p, double v, double a, double r,
                          const std::vector<double>& q_near, const std::string& tool,
                          const std::string& wobj, bool block, const OP& op) {
  return guarded(kErrorValue, [&] {
    return client_->movej_pose(p, v, a, r, q_near, tool, wobj, block, change_param(op));
  });
}

int OvraCobot::movej2(const std::vector<double>& joints_list, double v, double a, double r,
                      bool block, const OP& op) {
  return guarded(kErrorValue,
                 [&] { return client_->movej2(joints_list, v, a, r, block, change_param(op)); });
}

int OvraCobot::movej_pose2(const std::vector<double>& p, double v, double a, double r,
                           const std::vector<double>& q_near, const std::string& tool,
                           const std::string& wobj, bool block, const OP& op) {
  return guarded(kErrorValue, [&] {
    return client_->movej_pose2(p, v, a, r, q_near, tool, wobj, block, change_param(op));
  });
}

int OvraCobot::movel(const std::vector<double>& p, double v, double a, double r,
                     const std::vector<double>& q_near, const std::string& tool,
                     const std::string& wobj, bool block, const OP& op) {
  return guarded(kErrorValue, [&] {
    return client_->movel(p, v, a, r, q_near, tool, wobj, block, change_param(op));
  });
}

int OvraCobot::movec(const std::vector<double>& p1, const std::vector<double>& p2, double v,
                     double a, double r, int mode, const std::vector<double>& q_near,
                     const std::string& tool, const std::string& wobj, bool block, const OP& op) {
  return guarded(kErrorValue, [&] {
    return client_->movec(p1, p2, v, a, r, mode, q_near, tool, wobj, block, change_param(op));
  });
}

int OvraCobot::move_circle(const std::vector<double>& p1, const std::vector<double>& p2, double v,
                           double a, double r, bool mode, const std::vector<double>& q_near,
                           const std::string& tool, const std::string& wobj, bool block,
                           const OP& op) {
  return guarded(kErrorValue, [&] {
    // The bool mode is sent as the integer 1 for true and 0 for false, the form the service's
    // move_circle takes.
    return client_->move_circle(p1, p2, v, a, r, mode ? 1 : 0, q_near, tool, wobj, block,
                                change_param(op));
  });
}

int OvraCobot::tcp_move(const std::vector<double>& pose_offset, double v, double a, double r,
                        const std::string& tool, bool block, const OP& op) {
  return guarded(kErrorValue, [&] {
    return client_->tcp_move(pose_offset, v, a, r, tool, block, change_param(op));
  });
}

int OvraCobot::tcp_move_2p(const std::vector<double>& p1, const std::vector<double>& p2, double v,
                           double a, double r, const std::string& tool, const std::string& wobj,
                           bool block, const OP& op) {
  return guarded(kErrorValue, [&] {
    return client_->tcp_move_2p(p1, p2, v, a, r, tool, wobj, block, change_param(op));
  });
}

// pose_list goes out as one request holding every pose, so its size counts against the
// controller's limits and not against the reply limits set in the constructor.
int OvraCobot::spline(const std::vector<std::vector<double>>& pose_list, double v, double a,
                      const std::string& tool, const std::string& wobj, bool block, const OP& op) {
  return guarded(kErrorValue, [&] {
    return client_->spline(pose_list, v, a, tool, wobj, block, change_param(op));
  });
}

int OvraCobot::speedj(const std::vector<double>& joints_list, double a, int time, bool block) {
  return guarded(kErrorValue, [&] { return client_->speedj(joints_list, a, time, block); });
}

int OvraCobot::speedl(const std::vector<double>& pose_list, double a, int time, bool block) {
  return guarded(kErrorValue, [&] { return client_->speedl(pose_list, a, time, block); });
}

int OvraCobot::speed_stop(bool block) {
  return guarded(kErrorValue, [&] { return client_->speed_stop(block); });
}

int OvraCobot::servoj(const std::vector<double>& joints_list, double v, double a, bool block,
                      double kp, double kd) {
  // kp and kd pass through unchanged; each servo call is a full request-reply round trip on the
  // shared connection.
  return guarded(kErrorValue, [&] { return client_->servoj(joints_list, v, a, block, kp, kd); });
}

int OvraCobot::servoj_pose(const std::vector<double>& pose_list, double v, double a,
                           const std::vector<double>& q_near, const std::string& tool,
                           const std::string& wobj, bool block, double kp, double kd) {
  return guarded(kErrorValue, [&] {
    return client_->servoj_pose(pose_list, v, a, q_near, tool, wobj, block, kp, kd);
  });
}

int OvraCobot::servo_tcp(const std::vector<double>& pose_offset, double v, double a,
                         const std::string& tool, bool block, double kp, double kd) {
  return guarded(kErrorValue,
                 [&] { return client_->servo_tcp(pose_offset, v, a, tool, block, kp, kd); });
}

int OvraCobot::teach_mode(bool block) {
  return guarded(kErrorValue, [&] { return client_->teach_mode(block); });
}

int OvraCobot::end_teach_mode(bool block) {
  return guarded(kErrorValue, [&] { return client_->end_teach_mode(block); });
}

int OvraCobot::modbus_add_signal(const std::string& ip, int slave_number, int signal_address,
                                 int signal_type, const std::string& signal_name) {
  return guarded(kErrorValue, [&] {
    return client_->modbus_add_signal(ip, slave_number, signal_address, signal_type, signal_name);
  });
}

int OvraCobot::modbus_delete_signal(const std::string& signal_name) {
  return guarded(kErrorValue, [&] { return client_->modbus_delete_signal(signal_name); });
}

int OvraCobot::modbus_read(const std::string& signal_name) {
  return guarded(kErrorValue, [&] { return client_->modbus_read(signal_name); });
}

int OvraCobot::modbus_write(const std::string& signal_name, int value) {
  return guarded(kErrorValue, [&] { return client_->modbus_write(signal_name, value); });
}

void OvraCobot::modbus_set_frequency(const std::string& signal_name, int frequence) {
  // Returns nothing and reports failure only through last_error.
  guarded([&] { client_->modbus_set_frequency(signal_name, frequence); });
}

void OvraCobot::get_last_error(std::vector<std::string>& result) {
  // Fills result with the controller's error list. This is separate from last_error, which holds
  // only text caught on this side.
  guarded([&] { client_->get_last_error(result); });
}

int OvraCobot::get_noneblock_taskstate(int id) {
  return guarded(kErrorValue, [&] { return client_->get_noneblock_taskstate(id); });
}

void OvraCobot::log_info(const std::string& message) {
  guarded([&] { client_->log_info(message); });
}

void OvraCobot::log_error(const std::string& message) {
  guarded([&] { client_->log_error(message); });
}

int OvraCobot::simulation(bool sim, bool block) {
  return guarded(kErrorValue, [&] { return client_->simulation(sim, block); });
}

int OvraCobot::speed(double val) {
  return guarded(kErrorValue, [&] { return client_->speed(val); });
}

void OvraCobot::get_robot_state(std::vector<signed char>& result) {
  // result is cleared first, so after a failure it is empty.
  guarded([&] {
    result.clear();
    client_->get_robot_state(result);
  });
}

void OvraCobot::get_flange_pose(std::vector<double>& result) {
  guarded([&] {
    result.clear();
    client_->get_flange_pose(result);
  });
}

void OvraCobot::get_flange_speed(std::vector<double>& result) {
  guarded([&] {
    result.clear();
    client_->get_flange_speed(result);
  });
}

void OvraCobot::get_flange_acceleration(std::vector<double>& result) {
  guarded([&] {
    result.clear();
    client_->get_flange_acceleration(result);
  });
}

void OvraCobot::get_tcp_pose(std::vector<double>& result) {
  guarded([&] {
    result.clear();
    client_->get_tcp_pose(result);
  });
}

void OvraCobot::get_tcp_speed(std::vector<double>& result) {
  guarded([&] {
    result.clear();
    client_->get_tcp_speed(result);
  });
}

void OvraCobot::get_tcp_acceleration(std::vector<double>& result) {
  guarded([&] {
    result.clear();
    client_->get_tcp_acceleration(result);
  });
}

// Like the other pose and joint getters above, the vector is cleared before the call, so after a
// failure it is empty.
void OvraCobot::get_tcp_force(std::vector<double>& result) {
  guarded([&] {
    result.clear();
    client_->get_tcp_force(result);
  });
}

void OvraCobot::get_actual_joints_position(std::vector<double>& result) {
  guarded([&] {
    result.clear();
    client_->get_actual_joints_position(result);
  });
}

void OvraCobot::get_target_joints_position(std::vector<double>& result) {
  guarded([&] {
    result.clear();
    client_->get_target_joints_position(result);
  });
}

void OvraCobot::get_actual_joints_speed(std::vector<double>& result) {
  guarded([&] {
    result.clear();
    client_->get_actual_joints_speed(result);
  });
}

void OvraCobot::get_target_joints_speed(std::vector<double>& result) {
  guarded([&] {
    result.clear();
    client_->get_target_joints_speed(result);
  });
}

void OvraCobot::get_actual_joints_acceleration(std::vector<double>& result) {
  guarded([&] {
    result.clear();
    client_->get_actual_joints_acceleration(result);
  });
}

void OvraCobot::get_target_joints_acceleration(std::vector<double>& result) {
  guarded([&] {
    result.clear();
    client_->get_target_joints_acceleration(result);
  });
}

void OvraCobot::get_actual_joints_torque(std::vector<double>& result) {
  guarded([&] {
    result.clear();
    client_->get_actual_joints_torque(result);
  });
}

void OvraCobot::get_target_joints_torque(std::vector<double>& result) {
  // Unlike the getters just above, result is not cleared here before the call.
  guarded([&] { client_->get_target_joints_torque(result); });
}

int OvraCobot::stop_record_track() {
  return guarded(kErrorValue, [&] { return client_->stop_record_track(); });
}

int OvraCobot::start_record_track(const std::string& name, int mode, const std::string& tool,
                                  const std::string& wobj) {
  return guarded(kErrorValue, [&] {
    // The interval follows from mode alone: mode 1 sends 0.5, and any other mode, for example 0 or
    // 2, sends 5.0.
    const double interval = mode == 1 ? 0.5 : 5.0;
    return client_->start_record_track(name, mode, tool, wobj, interval);
  });
}

int OvraCobot::collision_detect(int value) {
  return guarded(kErrorValue, [&] { return client_->collision_detect(value); });
}

int OvraCobot::replay(const std::string& name, int value, int mode) {
  return guarded(kErrorValue, [&] { return client_->replay(name, value, mode); });
}

int OvraCobot::set_load_data(const std::vector<double>& value) {
  return guarded(kErrorValue, [&] { return client_->set_load_data(value); });
}

int OvraCobot::fc_start() {
  return guarded(kErrorValue, [&] { return client_->fc_start(); });
}

int OvraCobot::fc_stop() {
  return guarded(kErrorValue, [&] { return client_->fc_stop(); });
}

int OvraCobot::fc_config(const std::vector<bool>& direction, const std::vector<double>& ref_ft,
                         const std::vector<double>& damp, const std::vector<double>& max_vel,
                         const std::vector<double>& number_list, const std::string& tool,
                         const std::string& wobj, int value) {
  return guarded(kErrorValue, [&] {
    return client_->fc_config(direction, ref_ft, damp, max_vel, number_list, tool, wobj, value);
  });
}

int OvraCobot::fc_move() {
  return guarded(kErrorValue, [&] { return client_->fc_move(); });
}

int OvraCobot::fc_guard_act(const std::vector<bool>& direction, const std::vector<double>& ref_ft,
                            const std::string& tool, const std::string& wobj, int type) {
  return guarded(kErrorValue,
                 [&] { return client_->fc_guard_act(direction, ref_ft, tool, wobj, type); });
}

int OvraCobot::fc_guard_deact() {
  return guarded(kErrorValue, [&] { return client_->fc_guard_deact(); });
}

int OvraCobot::fc_force_set_value(const std::vector<bool>& direction,
                                  const std::vector<double>& ref_ft) {
  return guarded(kErrorValue, [&] { return client_->fc_force_set_value(direction, ref_ft); });
}

int OvraCobot::fc_wait_pos(const std::vector<double>& middle, const std::vector<double>& range,
                           bool absolute, int duration, int timeout) {
  return guarded(kErrorValue,
                 [&] { return client_->fc_wait_pos(middle, range, absolute, duration, timeout); });
}

int OvraCobot::fc_wait_vel(const std::vector<double>& middle, const std::vector<double>& range,
                           bool absolute, int duration, int timeout) {
  return guarded(kErrorValue,
                 [&] { return client_->fc_wait_vel(middle, range, absolute, duration, timeout); });
}

int OvraCobot::fc_wait_ft(const std::vector<double>& middle, const std::vector<double>& range,
                          bool absolute, int duration, int timeout) {
  return guarded(kErrorValue,
                 [&] { return client_->fc_wait_ft(middle, range, absolute, duration, timeout); });
}

int OvraCobot::fc_wait_logic(const std::vector<int>& value) {
  return guarded(kErrorValue, [&] { return client_->fc_wait_logic(value); });
}

void OvraCobot::fc_get_ft(std::vector<double>& result) {
  guarded([&] { client_->fc_get_ft(result); });
}

bool OvraCobot::fc_mode_is_active() {
  return guarded(true, [&] { return client_->fc_mode_is_active(); });
}

int OvraCobot::start_realtime_mode(int mode) {
  return guarded(kErrorValue, [&] { return client_->start_realtime_mode(mode); });
}

int OvraCobot::end_realtime_mode() {
  // The flag is set before the call, so the sender stops even when the call fails or the
  // connection is down. The thread itself is joined later by end_realtime_thread or the next
  // start.
  stop_send.store(true);
  return guarded(kErrorValue, [&] { return client_->end_realtime_mode(); });
}

int OvraCobot::enable_speed_optimization() {
  return guarded(kErrorValue, [&] { return client_->enable_speed_optimization(); });
}

int OvraCobot::disable_speed_optimization() {
  return guarded(kErrorValue, [&] { return client_->disable_speed_optimization(); });
}

int OvraCobot::set_system_value_bool(const std::string& name, bool value) {
  return guarded(kErrorValue, [&] { return client_->set_system_value_bool(name, value); });
}

int OvraCobot::set_system_value_double(const std::string& name, double value) {
  return guarded(kErrorValue, [&] { return client_->set_system_value_double(name, value); });
}

int OvraCobot::set_system_value_str(const std::string& name, const std::string& value) {
  return guarded(kErrorValue, [&] { return client_->set_system_value_str(name, value); });
}

int OvraCobot::set_system_value_list(const std::string& name, const std::vector<double>& value) {
  return guarded(kErrorValue, [&] { return client_->set_system_value_list(name, value); });
}

bool OvraCobot::get_system_value_bool(const std::string& name) {
  return guarded(true, [&] { return client_->get_system_value_bool(name); });
}

double OvraCobot::get_system_value_double(const std::string& name) {
  // kDoubleErrorValue comes back on failure, the same convention as the analog reads.
  return guarded(kDoubleErrorValue, [&] { return client_->get_system_value_double(name); });
}

void OvraCobot::get_system_value_str(std::string& result, const std::string& name) {
  // result is passed through without being cleared, so after a failure it may still hold an
  // earlier string.
  guarded([&] { client_->get_system_value_str(result, name); });
}

void OvraCobot::get_system_value_list(std::vector<double>& result, const std::string& name) {
  guarded([&] { client_->get_system_value_list(result, name); });
}

int OvraCobot::trackEnqueue(const std::vector<std::vector<double>>& track, bool block) {
  // The whole track is sent as one request; block is forwarded to the controller unchanged.
  return guarded(kErrorValue, [&] { return client_->trackEnqueue(track, block); });
}

int OvraCobot::trackClearQueue() {
  return guarded(kErrorValue, [&] { return client_->trackClearQueue(); });
}

int OvraCobot::getQueueSize() {
  return guarded(kErrorValue, [&] { return client_->getQueueSize(); });
}

int OvraCobot::trackJointMotion(double speed, double acc, bool block) {
  return guarded(kErrorValue, [&] { return client_->trackJointMotion(speed, acc, block); });
}

int OvraCobot::trackCartMotion(double speed, double acc, bool block, const std::string& tool,
                               const std::string& wobj) {
  // A fixed final argument goes with every call; callers of trackCartMotion cannot set it.
  return guarded(kErrorValue,
                 [&] { return client_->trackCartMotion(speed, acc, block, tool, wobj, 0.005); });
}

void OvraCobot::rpc_heartbeat(int time) {
  // Failures are recorded only in last_error; the call gives no other sign of them.
  guarded([&] { client_->rpc_heartbeat(time); });
}

int OvraCobot::move_spiral(const std::vector<double>& p1, const std::vector<double>& p2, double rev,
                           double len, double r, int mode, double v, double a,
                           const std::vector<double>& q_near, const std::string& tool,
                           const std::string& wobj, bool block, const OP& op) {
  // The move_spiral parameters are forwarded in order, with the OP converted like the other motion
  // calls.
  return guarded(kErrorValue, [&] {
    return client_->move_spiral(p1, p2, rev, len, r, mode, v, a, q_near, tool, wobj, block,
                                change_param(op));
  });
}

int OvraCobot::enable_acc_optimization() {
  return guarded(kErrorValue, [&] { return client_->enable_acc_optimization(); });
}

int OvraCobot::disable_acc_optimization() {
  return guarded(kErrorValue, [&] { return client_->disable_acc_optimization(); });
}

int OvraCobot::set_baudrate_485(int value, bool block) {
  return guarded(kErrorValue, [&] { return client_->set_baudrate_485(value, block); });
}

int OvraCobot::set_baudrate_can(int value, bool block) {
  return guarded(kErrorValue, [&] { return client_->set_baudrate_can(value, block); });
}

int OvraCobot::set_analog_output_mode(short num, int mode, bool block) {
  return guarded(kErrorValue, [&] { return client_->set_analog_output_mode(num, mode, block); });
}

bool OvraCobot::robotmoving() {
  // A failure reads as true, so a caller polling for the end of motion keeps waiting while the
  // connection is down.
  return guarded(true, [&] { return client_->robotmoving(); });
}

int OvraCobot::modbus_write_multiple_coils(int slave_num, const std::string& name, int len,
                                           const std::vector<signed char>& byte_list) {
  return guarded(kErrorValue, [&] {
    // len and byte_list are sent as given; this side does not check that they agree.
    return client_->modbus_write_multiple_coils(slave_num, name, len, byte_list);
  });
}

int OvraCobot::modbus_write_multiple_regs(int slave_num, const std::string& name, int len,
                                          const std::vector<short>& word_list) {
  return guarded(kErrorValue, [&] {
    return client_->modbus_write_multiple_regs(slave_num, name, len, word_list);
  });
}

void OvraCobot::get_current_project(std::string& result) {
  guarded([&] { client_->get_current_project(result); });
}

void OvraCobot::get_files_list(std::map<std::string, int>& result, const std::string& path) {
  // result is filled by the generated client and is not cleared first.
  guarded([&] { client_->get_files_list(result, path); });
}

void OvraCobot::get_tcp_pose_coord(std::vector<double>& result, const std::string& tool,
                                   const std::string& wobj) {
  guarded([&] { client_->get_tcp_pose_coord(result, tool, wobj); });
}

void OvraCobot::get_tcp_force_tool(std::vector<double>& result, const std::string& tool) {
  guarded([&] { client_->get_tcp_force_tool(result, tool); });
}

int OvraCobot::set_servo_config(int axis_num, int id, int value, int qfmt, bool block) {
  // The new setting travels with this call; apply_servo_config is a separate call.
  return guarded(kErrorValue,
                 [&] { return client_->set_servo_config(axis_num, id, value, qfmt, block); });
}

int OvraCobot::apply_servo_config(int axis_num, bool block) {
  return guarded(kErrorValue, [&] { return client_->apply_servo_config(axis_num, block); });
}

void OvraCobot::get_motor_pole_pair_number(std::vector<short>& result) {
  // Like the two getters after it, result is passed straight through without being cleared.
  guarded([&] { client_->get_motor_pole_pair_number(result); });
}

void OvraCobot::get_motor_stator_slots(std::vector<short>& result) {
  guarded([&] { client_->get_motor_stator_slots(result); });
}

void OvraCobot::get_axis_ratio(std::vector<short>& result) {
  guarded([&] { client_->get_axis_ratio(result); });
}

int OvraCobot::collision_detection_reset() {
  return guarded(kErrorValue, [&] { return client_->collision_detection_reset(); });
}

int OvraCobot::set_servo_file_params(int axis_num, int id, const std::string& name, double value,
                                     double qfmt) {
  // The qfmt value is a double here, unlike set_servo_config, and is forwarded unchanged.
  return guarded(kErrorValue,
                 [&] { return client_->set_servo_file_params(axis_num, id, name, value, qfmt); });
}

// Real-time data sender.

namespace {

// Creates the sender thread with real-time scheduling, or with the default scheduling where the
// process may not use SCHED_FIFO. Returns the pthread_create result of the last attempt.
int create_sender_thread(pthread_t* thread) {
  // The attributes ask for an explicit policy instead of the creator's. Without the inheritsched
  // setting, the SCHED_FIFO policy and priority would be ignored.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kSenderStackBytes);
  pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
  pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
  sched_param param{};
  param.sched_priority = kSenderPriority;
  pthread_attr_setschedparam(&attr, &param);
  // pthread_create reports a missing scheduling privilege as a nonzero result, not through errno.
  // That result is what strerror formats below.
  int rc = pthread_create(thread, &attr, thread_fun, nullptr);
  pthread_attr_destroy(&attr);
  if (rc == 0) {
    return 0;
  }
  std::fprintf(stderr, "OvraCobot: real-time sender without SCHED_FIFO priority %d (%s)\n",
               kSenderPriority, std::strerror(rc));
  // The second attempt uses default attributes apart from the stack size, so the thread inherits
  // the creator's scheduling.
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kSenderStackBytes);
  rc = pthread_create(thread, &attr, thread_fun, nullptr);
  pthread_attr_destroy(&attr);
  return rc;
}

// Waits for a sender thread that has been created and not yet joined, and closes its socket.
// Returns the result of closing the socket, -1 when there was none. Caller holds sender_mutex.
int reap_sender() {
  // Joins the thread, which returns only once the loop has ended. Both callers hold sender_mutex
  // and have stop_send set to true, so the join does not wait on a live loop.
  if (thread_created) {
    pthread_join(thread_, nullptr);
    thread_created = false;
  }
  // The exchange runs after the join, so a socket the thread opened is always seen here. When the
  // thread failed before opening one, the result is -1.
  const int fd = sock_fd.exchange(-1);
  return fd >= 0 ? ::close(fd) : -1;
}

}  // namespace

// Runs one sender. It resolves the address once, opens a UDP socket, then sends one datagram per
// pass until stop_send is set. The record function supplies each datagram's content.
void* thread_fun(void* /*arg*/) {
  pthread_setname_np(pthread_self(), "ovra_rt_send");
  sockaddr_in dest{};
  dest.sin_family = AF_INET;
  dest.sin_port = htons(kRealTimePort);
  bool addressValid = false;
  {
    std::lock_guard<std::mutex> lock(state_mutex);
    // Only a numeric IPv4 address is accepted; inet_pton does not resolve host names, so a name
    // given to the constructor ends the sender here.
    addressValid = inet_pton(AF_INET, server_IP.c_str(), &dest.sin_addr) == 1;
  }
  const int fd = addressValid ? ::socket(AF_INET, SOCK_DGRAM, 0) : -1;
  if (fd < 0) {
    // No sender runs, so none may be reported: the next start_realtime_thread tries again.
    std::fputs(addressValid ? "OvraCobot: real-time sender has no UDP socket\n"
                            : "OvraCobot: real-time sender needs a dotted IPv4 address\n",
               stderr);
    // Setting the flag marks this sender as stopped. start_realtime_thread then sees no sender
    // running and creates a new thread on its next call.
    stop_send.store(true);
    return nullptr;
  }
  // Published only once the socket exists, for reap_sender to close after the join.
  sock_fd.store(fd);

  unsigned char datagram[48];
  // The two leading and two trailing bytes are set once, outside the loop, because each pass only
  // rewrites the record's bytes from offset 2 on.
  datagram[0] = datagram[1] = 0xFF;
  datagram[46] = datagram[47] = 0xEE;
  while (!stop_send.load()) {
    RealTimeData (*callback)() = s_callback.load();
    if (callback == nullptr) {
      break;
    }
    RealTimeData record;
    try {
      // The record function runs on this thread at real-time priority when SCHED_FIFO was granted.
      // Its running time largely sets the rate at which datagrams go out.
      record = callback();
    } catch (...) {
      // Nobody can hear about it on this thread; end the sender rather than the process.
      std::fputs("OvraCobot: real-time sender stopped: its record function threw\n", stderr);
      stop_send.store(true);
      break;
    }
    // The record is copied at offset 2, after the leading marker bytes. A failed sendto is not
    // retried; the next pass sends the next record.
    std::memcpy(datagram + 2, record.bytes, sizeof record.bytes);
    ::sendto(fd, datagram, sizeof datagram, 0, reinterpret_cast<const sockaddr*>(&dest),
             sizeof dest);
    // Asks for a one-microsecond sleep, which gives up the processor between passes. The real gap
    // between passes is up to the scheduler.
    usleep(1);
  }
  return nullptr;
}

// Starts a sender only when none is marked as running. A call made while one runs returns 0 and
// keeps the old record function; the new one is ignored.
int OvraCobot::start_realtime_thread(RealTimeData (*callback)()) {
  if (callback == nullptr) {
    return kErrorValue;
  }
  std::lock_guard<std::mutex> lock(sender_mutex);
  if (!stop_send.load()) {
    return 0;
  }
  // A sender ended by its flag alone (end_realtime_mode, open, a new client) still holds its
  // thread and socket; release them before they are replaced.
  reap_sender();
  // The callback is stored before the flag is cleared, so the new thread never starts its loop
  // without a function to call.
  s_callback.store(callback);
  stop_send.store(false);
  // If both creation attempts fail, the flag goes back to true so the sender counts as stopped and
  // a later call can try again.
  if (create_sender_thread(&thread_) != 0) {
    stop_send.store(true);
    return kErrorValue;
  }
  thread_created = true;
  return 0;
}

// Stops and joins the sender, then closes its socket. It returns the close result, or -1 when no
// socket was open, for example when no sender was started or one was already reaped.
int OvraCobot::end_realtime_thread() {
  std::lock_guard<std::mutex> lock(sender_mutex);
  stop_send.store(true);
  return reap_sender();
}

}  // namespace OvraRPC
