"use strict";
// Playback of recorded tracks and the sound of the player. Until they are built here, there is no
// dropped-frame probe and no long-task watch; the page's audio context serves the chimes.

let sharedAudio = null;

function audioContext() {
  if (!sharedAudio) sharedAudio = new AudioContext();
  if (sharedAudio.state === "suspended") sharedAudio.resume().catch(warn);
  return sharedAudio;
}

function playerProbe() {}

function longTaskWatch() {}
