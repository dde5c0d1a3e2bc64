"use strict";
// The rules of the recordings list. Until the list is built here, only the state of the two
// recording controls follows from the window state: "stop" while that kind of recording runs,
// "start" otherwise (a debrief only while a Watch Party is on).

function recordButtons(state) {
  const active = state && state.active_set;
  const party = !!(state && state.party && state.party.on);
  return {
    game: active ? (active.voice ? "busy" : "stop") : "start",
    debrief: active ? (active.voice ? "stop" : "busy") : party ? "start" : "none",
  };
}
