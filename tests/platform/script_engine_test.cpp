// The web engine's script library runs inside our processes (page messages, replies). Its objects
// carry no type information, so it must keep to its own copies of the C++ library's templates: a
// context it drops must not end the process.

#include <jsc/jsc.h>

#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

namespace qvn {
namespace {

struct Shape {
    virtual ~Shape() = default;
};

TEST(ScriptEngine, ContextsComeAndGoWithoutEndingTheProcess) {
    EXPECT_EXIT(
        {
            // A shared object outlived by a weak one: the release path the engine also takes.
            auto shape = std::make_shared<Shape>();
            std::weak_ptr<Shape> seen = shape;
            shape.reset();
            for (int i = 0; i < 5; ++i) {
                JSCContext* context = jsc_context_new();
                JSCValue* value = jsc_context_evaluate(
                    context, "const a = []; for (let i = 0; i < 10000; i++) a.push({ i }); a.length", -1);
                if (!value || jsc_value_to_int32(value) != 10000) std::_Exit(2);
                g_object_unref(value);
                g_object_unref(context);
            }
            std::_Exit(seen.expired() ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qvn
