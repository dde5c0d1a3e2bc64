#pragma once
// Signal handling the process needs: fatal signals caught on an alternate stack (so a stack
// overflow can still be reported), the default action raised again afterwards, broken pipes
// turned into write errors.

namespace qvn {

// Gives the calling thread its own alternate signal stack (256 KiB) for the rest of its life; a
// second call on the same thread changes nothing. The stack it replaced (a sanitizer may have set
// one) is put back when the thread ends.
void use_alternate_signal_stack();

// Runs `handler` on the alternate stack when `sig` arrives; the handler is reset to the default
// action as it starts, so a fault inside it ends the process.
void handle_fatal_signal(int sig, void (*handler)(int sig));

// Sets the default action for `sig` and raises it: the process ends as the signal says.
void raise_with_default_action(int sig) noexcept;

// Writes to a closed pipe or socket fail with EPIPE instead of ending the process.
void ignore_broken_pipes();

}  // namespace qvn
