// Overlapping requests for the same thing: each takes a ticket when it starts, and an answer older than the one
// already applied is dropped, so a slow old answer never overwrites a newer one.
export function latestAnswerGate() {
  let issued = 0;
  let applied = 0;
  return {
    ticket: () => ++issued,
    accept(ticket) {
      if (ticket < applied) return false;
      applied = ticket;
      return true;
    },
  };
}
