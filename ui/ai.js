"use strict";
// The AI prompts. Until they are built here, the AI menu offers nothing.

function summarizeDebrief() {}

$("aibtn").addEventListener("click", (e) => openMenu([{ label: t("Copy a prompt for an external agent"), icon: "bot" }], e));
