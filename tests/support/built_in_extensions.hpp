#pragma once
// A test program describes no extensions (it is no extension worker): this makes the built-in
// table the described list, for the digests' fold too. Call it before anything reads the list;
// later calls do nothing.

namespace qvn::test {

void use_built_in_extensions();

}  // namespace qvn::test
