// The simulated sensors, event queues and loopers behind android/sensor.h and android/looper.h.

#include <android/looper.h>
#include <android/sensor.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "android_stand_in/sensor_device.h"

// Identity is the address: queues key their enabled map on the pointer, so two sensors of the same
// type stay distinct. Nothing changes a sensor after SetSensorsLocked has built it.
struct ASensor {
  int type;
  std::string name;
  int32_t min_delay_us;
  int handle;
};

struct ASensorManager {};

struct ALooper {
  // Set between a poll that returned a source and the next poll of the same looper: the owner
  // may still be handling what it read.
  bool busy = false;
  // Set by ALooper_wake and cleared by the poll that reports it. A wake sent before the poll is
  // therefore kept, and several wakes in a row collapse into one.
  bool woken = false;
};

// Lives from ASensorManager_createEventQueue to ASensorManager_destroyEventQueue, which deletes
// it. The looper is only referenced, and Device::mutex guards the contents.
struct ASensorEventQueue {
  ALooper* looper;
  int ident;
  void* data;
  std::deque<ASensorEvent> events;
  // Enabled sensor -> (decimation factor, events seen since enabling).
  std::map<const ASensor*, std::pair<int64_t, int64_t>> enabled;
};

namespace android_stand_in {
namespace {

// The single mutex guards the lists below and also the flags of each looper and the contents of
// each queue, so a push, a poll and a wait see one consistent state.
struct Device {
  std::mutex mutex;
  // Shared by pollers and by WaitSensorEventsRead, which wait for different conditions, so changes
  // are announced with notify_all; notify_one could wake just the wrong waiter.
  std::condition_variable changed;
  std::vector<const ASensor*> sensors;
  // Sensors of earlier configurations stay allocated: readers may still hold them.
  std::vector<std::unique_ptr<ASensor>> all_sensors;
  std::set<ASensorEventQueue*> queues;
  std::set<ALooper*> loopers;
  std::map<std::string, SensorRecord> records;
  int next_handle = 1;
};

Device& GetDevice() {
  static Device* device = new Device;  // Never destroyed: reader threads may outlive main.
  return *device;
}

// The caller must hold d.mutex. A queue that enabled a sensor of the previous list keeps that old
// pointer, which PushSensorEvent no longer finds, so it gets no events until it enables a sensor
// of the new list.
void SetSensorsLocked(Device& d, const std::vector<SimSensor>& sensors) {
  d.sensors.clear();
  for (const SimSensor& s : sensors) {
    // Handles keep counting across configurations: if the first list has four sensors they get 1
    // to 4, and the next list starts at 5.
    d.all_sensors.push_back(
        std::unique_ptr<ASensor>(new ASensor{s.type, s.name, s.min_delay_us, d.next_handle++}));
    d.sensors.push_back(d.all_sensors.back().get());
  }
}

struct ThreadLooper {
  std::unique_ptr<ALooper> looper;
  // Runs at thread exit. Without the erase, WaitSensorEventsRead would go on checking a freed
  // looper; the notification lets it look again in case this one was busy.
  ~ThreadLooper() {
    if (!looper) return;
    Device& d = GetDevice();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.loopers.erase(looper.get());
    d.changed.notify_all();
  }
};

thread_local ThreadLooper thread_looper;

}  // namespace

std::vector<SimSensor> DefaultSensors() {
  return {{ASENSOR_TYPE_GYROSCOPE, "Gyroscope", 5000},
          {ASENSOR_TYPE_ACCELEROMETER, "Accelerometer", 5000},
          {ASENSOR_TYPE_GYROSCOPE_UNCALIBRATED, "Gyroscope Uncalibrated", 5000},
          {ASENSOR_TYPE_ACCELEROMETER_UNCALIBRATED, "Accelerometer Uncalibrated", 5000}};
}

void SetSensors(const std::vector<SimSensor>& sensors) {
  Device& d = GetDevice();
  std::lock_guard<std::mutex> lock(d.mutex);
  SetSensorsLocked(d, sensors);
}

// Queues and what they have enabled are left alone; just the sensor list and the records start
// over.
void ResetSensorDevice() {
  Device& d = GetDevice();
  std::lock_guard<std::mutex> lock(d.mutex);
  SetSensorsLocked(d, DefaultSensors());
  d.records.clear();
}

// Delivers to the first listed sensor of the type and returns how many queues stored the event.
// The result is 0 when no such sensor exists, no queue has enabled it, or decimation dropped the
// event everywhere.
int PushSensorEvent(int type, int64_t timestamp_ns, const std::vector<float>& values) {
  Device& d = GetDevice();
  std::lock_guard<std::mutex> lock(d.mutex);
  auto it = std::find_if(d.sensors.begin(), d.sensors.end(),
                         [type](const ASensor* s) { return s->type == type; });
  if (it == d.sensors.end()) return 0;
  const ASensor* sensor = *it;
  ASensorEvent event;
  std::memset(&event, 0, sizeof(event));
  event.version = sizeof(ASensorEvent);
  event.sensor = sensor->handle;
  event.type = type;
  event.timestamp = timestamp_ns;
  // Extra values are dropped and missing ones stay zero from the memset: three values fill data[0]
  // to data[2].
  std::copy_n(values.begin(), std::min<size_t>(values.size(), 16), event.data);
  int delivered = 0;
  for (ASensorEventQueue* q : d.queues) {
    auto e = q->enabled.find(sensor);
    if (e == q->enabled.end()) continue;
    // The counter advances for dropped events too. With a factor of 2 the counts 0, 2 and 4 pass
    // and 1 and 3 are dropped, so the first event after enabling is kept.
    if (e->second.second++ % e->second.first != 0) continue;
    q->events.push_back(event);
    ++delivered;
  }
  if (delivered > 0) d.changed.notify_all();
  return delivered;
}

SensorRecord GetSensorRecord(const std::string& name) {
  Device& d = GetDevice();
  std::lock_guard<std::mutex> lock(d.mutex);
  auto it = d.records.find(name);
  return it == d.records.end() ? SensorRecord() : it->second;
}

// Blocks without a time limit until all queues are empty and no looper is busy. Empty queues alone
// would not do, since a reader may still be working on events it has taken out; its next poll
// shows that it is done.
void WaitSensorEventsRead() {
  Device& d = GetDevice();
  std::unique_lock<std::mutex> lock(d.mutex);
  d.changed.wait(lock, [&d] {
    for (ASensorEventQueue* q : d.queues) {
      if (!q->events.empty()) return false;
    }
    for (ALooper* l : d.loopers) {
      if (l->busy) return false;
    }
    return true;
  });
}

int LiveSensorEventQueues() {
  Device& d = GetDevice();
  std::lock_guard<std::mutex> lock(d.mutex);
  return static_cast<int>(d.queues.size());
}

}  // namespace android_stand_in

using android_stand_in::GetDevice;

extern "C" {

ALooper* ALooper_prepare(int /*opts*/) {
  auto& tl = android_stand_in::thread_looper;
  if (!tl.looper) {
    tl.looper.reset(new ALooper);
    auto& d = GetDevice();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.loopers.insert(tl.looper.get());
  }
  return tl.looper.get();
}

ALooper* ALooper_forThread(void) { return android_stand_in::thread_looper.looper.get(); }

int ALooper_pollOnce(int timeoutMillis, int* outFd, int* outEvents, void** outData) {
  ALooper* looper = ALooper_forThread();
  if (looper == nullptr) return ALOOPER_POLL_ERROR;
  auto& d = GetDevice();
  std::unique_lock<std::mutex> lock(d.mutex);
  // Polling again means the previous batch has been handled, so this may release
  // WaitSensorEventsRead before the wait below starts.
  looper->busy = false;
  d.changed.notify_all();
  ASensorEventQueue* ready = nullptr;
  // A pending wake is tested first and leaves ready null, so it is reported ahead of waiting
  // events; those stay queued for the next poll.
  auto check = [&] {
    if (looper->woken) return true;
    for (ASensorEventQueue* q : d.queues) {
      if (q->looper == looper && !q->events.empty()) {
        ready = q;
        return true;
      }
    }
    return false;
  };
  if (timeoutMillis < 0) {
    d.changed.wait(lock, check);
  } else {
    // A timeout of 0 still evaluates check once, so events already waiting are reported without
    // blocking.
    d.changed.wait_for(lock, std::chrono::milliseconds(timeoutMillis), check);
  }
  if (outFd != nullptr) *outFd = -1;
  if (outEvents != nullptr) *outEvents = 0;
  if (ready != nullptr) {
    looper->busy = true;
    if (outData != nullptr) *outData = ready->data;
    return ready->ident;
  }
  if (looper->woken) {
    looper->woken = false;
    return ALOOPER_POLL_WAKE;
  }
  return ALOOPER_POLL_TIMEOUT;
}

// A single poll is enough here because callbacks are not run, so there is nothing to loop over.
int ALooper_pollAll(int timeoutMillis, int* outFd, int* outEvents, void** outData) {
  return ALooper_pollOnce(timeoutMillis, outFd, outEvents, outData);
}

void ALooper_wake(ALooper* looper) {
  if (looper == nullptr) return;
  auto& d = GetDevice();
  std::lock_guard<std::mutex> lock(d.mutex);
  looper->woken = true;
  d.changed.notify_all();
}

ASensorManager* ASensorManager_getInstance(void) {
  static ASensorManager manager;
  return &manager;
}

int ASensorManager_getSensorList(ASensorManager* /*manager*/, ASensorList* list) {
  auto& d = GetDevice();
  std::lock_guard<std::mutex> lock(d.mutex);
  // Kept per call so that a later SetSensors does not move the array under a reader.
  static thread_local std::vector<const ASensor*> copy;
  copy = d.sensors;
  // The array belongs to the calling thread and is valid until that thread asks for the list
  // again.
  if (list != nullptr) *list = copy.data();
  return static_cast<int>(copy.size());
}

ASensor const* ASensorManager_getDefaultSensor(ASensorManager* /*manager*/, int type) {
  auto& d = GetDevice();
  std::lock_guard<std::mutex> lock(d.mutex);
  for (const ASensor* s : d.sensors) {
    if (s->type == type) return s;
  }
  return nullptr;
}

// The callback is ignored: events are announced by ALooper_pollOnce returning ident, and data
// comes back through outData.
ASensorEventQueue* ASensorManager_createEventQueue(ASensorManager* /*manager*/, ALooper* looper,
                                                   int ident, ALooper_callbackFunc /*callback*/,
                                                   void* data) {
  if (looper == nullptr) return nullptr;
  auto* q = new ASensorEventQueue{looper, ident, data, {}, {}};
  auto& d = GetDevice();
  std::lock_guard<std::mutex> lock(d.mutex);
  d.queues.insert(q);
  return q;
}

int ASensorManager_destroyEventQueue(ASensorManager* /*manager*/, ASensorEventQueue* queue) {
  auto& d = GetDevice();
  std::lock_guard<std::mutex> lock(d.mutex);
  // The lookup compares pointers without following them, so null or an already destroyed queue
  // ends here.
  if (d.queues.erase(queue) == 0) return -22;  // -EINVAL
  for (auto& e : queue->enabled) d.records[e.first->name].enabled = false;
  // Ends the busy state from the last poll; otherwise WaitSensorEventsRead would hang until this
  // looper polled again.
  queue->looper->busy = false;
  delete queue;
  d.changed.notify_all();
  return 0;
}

int ASensorEventQueue_enableSensor(ASensorEventQueue* queue, ASensor const* sensor) {
  auto& d = GetDevice();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (queue == nullptr || sensor == nullptr) return -22;
  // Enabling again also resets the factor to 1 and the count to 0, so
  // ASensorEventQueue_setEventRate has to be called after this.
  queue->enabled[sensor] = {1, 0};
  auto& r = d.records[sensor->name];
  r.enabled = true;
  ++r.times_enabled;
  r.period_us = sensor->min_delay_us;
  return 0;
}

int ASensorEventQueue_disableSensor(ASensorEventQueue* queue, ASensor const* sensor) {
  auto& d = GetDevice();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (queue == nullptr || sensor == nullptr) return -22;
  // Disabling a sensor that is not enabled succeeds and leaves its record alone. Events already
  // queued can still be read.
  if (queue->enabled.erase(sensor) > 0) d.records[sensor->name].enabled = false;
  return 0;
}

int ASensorEventQueue_setEventRate(ASensorEventQueue* queue, ASensor const* sensor,
                                   int32_t usec) {
  auto& d = GetDevice();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (queue == nullptr || sensor == nullptr) return -22;
  auto e = queue->enabled.find(sensor);
  if (e == queue->enabled.end()) return -22;
  // At least 1, as it is the divisor below. The factor is rounded to the nearest whole number:
  // with a native period of 5000, a request for 12000 gives (12000 + 2500) / 5000 = 2, and a
  // request for 0 gives 0, raised to 1.
  const int64_t native = std::max<int32_t>(sensor->min_delay_us, 1);
  // The sensor runs at its native period; the queue keeps every k-th event.
  e->second.first = std::max<int64_t>(1, (std::max<int32_t>(usec, 0) + native / 2) / native);
  // Records the period as requested, not the one that results from the rounding.
  d.records[sensor->name].period_us = usec;
  return 0;
}

ssize_t ASensorEventQueue_getEvents(ASensorEventQueue* queue, ASensorEvent* events,
                                    size_t count) {
  auto& d = GetDevice();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (queue == nullptr || events == nullptr) return -22;
  size_t n = 0;
  while (n < count && !queue->events.empty()) {
    events[n++] = queue->events.front();
    queue->events.pop_front();
  }
  // Emptying a queue can satisfy WaitSensorEventsRead, though the looper stays busy until its next
  // poll.
  if (n > 0) d.changed.notify_all();
  return static_cast<ssize_t>(n);
}

const char* ASensor_getName(ASensor const* sensor) { return sensor->name.c_str(); }
const char* ASensor_getVendor(ASensor const* /*sensor*/) { return "Stand-in"; }
int ASensor_getType(ASensor const* sensor) { return sensor->type; }
int ASensor_getMinDelay(ASensor const* sensor) { return sensor->min_delay_us; }
int ASensor_getHandle(ASensor const* sensor) { return sensor->handle; }

}  // extern "C"
