// Which link thread the calling thread is, so that a close called from
// inside the host's callback on one of a link's own threads never waits for
// that very thread.
#ifndef SDK4200_TRANSPORT_LINK_THREAD_H
#define SDK4200_TRANSPORT_LINK_THREAD_H

struct CLink;

enum class LinkThreadRole { None, Receive, Output };

struct LinkThreadIdentity {
  const CLink* link;
  LinkThreadRole role;
};

extern thread_local LinkThreadIdentity t_linkThread;

// Holds a new link's thread until the connected message has been delivered,
// so that no event of the link reaches the host before it.
void waitAtGate(CLink& link);

#endif  // SDK4200_TRANSPORT_LINK_THREAD_H
