#pragma once
// Answers before events: a SOAP request keeps one Hold alive from before its
// action runs until its answer has been written, and while any Hold lives the
// transport thread sends no events. A control point that sees PLAYING evented
// before its Play answer arrives gives up on the renderer.
//
// The hold count itself lives with the transport thread (guarded by the
// transport mutex); this header is the contract between the SOAP dispatch,
// which makes the Holds, and the transport thread, which waits on them.

// Raise and lower the transport thread's hold count. transport_release wakes
// the thread so that the bits posted meanwhile are handled in one pass.
void transport_hold();
void transport_release();

namespace playerevents {

class Hold {
 public:
  Hold() { transport_hold(); }
  ~Hold() { transport_release(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
};

}  // namespace playerevents
