// The command evaluators and the string and array methods, one table per family: program text to
// the shown value or the error code.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "measurement/rules/object_manager.h"
#include "measurement/rules/runtime.h"
#include "measurement/rules/testing/program_text.h"

namespace {

using rules_testing::RunProgram;

struct Row {
  const char* program;
  const char* result;
};

void ExpectRows(std::initializer_list<Row> rows) {
  for (const Row& row : rows) {
    EXPECT_EQ(RunProgram(row.program), row.result) << row.program;
  }
}

TEST(ControlCommandsTest, Table) {
  ExpectRows({
      // Method call: a non-string name or a non-array argument list is code 10.
      {R"((2 "abc" 5 (7)))", "error 10"},
      {R"((2 "abc" "toString" 5))", "error 10"},
      {R"((2 "abc" "toString"))", "error 9"},
      // A hole in the argument list is passed as undefined.
      {R"((41 "h" "l") (3 "h" (7 1)) (43 (15 "h") 2 3) (3 "l" (7))
          (2 (15 "l") "push" (15 "h")) (15 "l"))",
       "[1,undefined,3]"},
      // Blocks: "53" in a child scope, "5"/"9" in the current one.
      {R"((53 (41 "x") (3 "x" 1)) (15 "x"))", "undefined"},
      {R"((5 (46 (41 "x") (3 "x" 1))) (15 "x"))", "1"},
      {R"((9 5))", "error 10"},
      {R"((4 1))", "error 9"},
      // Sequence: the last value; a control value inside fails with 10.
      {R"((13 1 2 3))", "3"},
      {R"((13 1 (4)))", "error 10"},
      {R"((13))", "error 9"},
      // If: a block branch runs, a plain branch is its value; no branch is undefined.
      {R"((22 true 7 8))", "7"},
      {R"((22 0 7 8))", "8"},
      {R"((22 false 7))", "undefined"},
      {R"((22 true (46 1 2)))", "2"},
      {R"((22))", "error 9"},
      {R"((22 (4) 1))", "error 3"},
      // Conditional expression: the chosen value, a block unexecuted.
      {R"((39 "" 1 (46 2)))", "[2]"},
      // Return with a failing argument keeps the error.
      {R"((36 (3 "undeclared" 1)))", "error 2"},
      {R"((36 1 2))", "error 9"},
      {R"((36))", "return undefined"},
      // Function expression names: the first argument unevaluated, the parameters evaluated.
      {R"((51 "f" 5))", "error 10"},
      {R"((51 "f"))", "error 9"},
      // Switch: strict matching, fall-through into the default, break, bodies never a value.
      {R"((41 "log") (3 "log" "")
          (38 1 (7 1 2) (46 (3 "log" (0 (15 "log") "a")) (3 "log" (0 (15 "log") "b"))
                          (3 "log" (0 (15 "log") "d"))))
          (15 "log"))",
       "\"abd\""},
      {R"((41 "log") (3 "log" "")
          (38 "1" (7 1) (46 (3 "log" "one") (3 "log" "default")))
          (15 "log"))",
       "\"default\""},
      {R"((41 "log") (3 "log" "")
          (38 2 (7 1 2 3) (46 (3 "log" "a") (5 (46 (3 "log" "b") (4))) (3 "log" "c")))
          (15 "log"))",
       "\"b\""},
      {R"((38 1 (7 1) (46 7)))", "undefined"},
      {R"((38 1 (7 1) (46 (36 9))))", "return 9"},
      {R"((38 1 2 (46)))", "error 9"},
  });
}

TEST(LoopCommandsTest, Table) {
  ExpectRows({
      // for-in over values that have no keys: nothing happens.
      {R"((41 "n" "k") (3 "n" 0)
          (47 "k" 5 (46 (3 "n" 1))) (47 "k" (45) (46 (3 "n" 1))) (47 "k" true (46 (3 "n" 1)))
          (15 "n"))",
       "0"},
      // for-in on an array: the named property first, then indices that are not holes.
      {R"((41 "a" "out" "k") (3 "a" (7 1 2 3)) (43 (15 "a") "tag" 1)
          (43 (15 "a") 1 0) (2 (15 "a") "splice" (7 1 1 (44)))
          (3 "out" "")
          (3 "a" (7 10 20 30)) (43 (15 "a") "tag" 1) (43 (15 "a") "length" 3)
          (47 "k" (15 "a") (46 (3 "out" (0 (15 "out") (15 "k")))))
          (15 "out"))",
       "\"tag012\""},
      // for-of over a string: UTF-16 units; a character outside the BMP is two.
      {R"((41 "n" "c") (3 "n" 0) (64 "c" "h\u00e9llo" (46 (3 "n" (0 (15 "n") 1)))) (15 "n"))", "5"},
      {R"((41 "n" "c") (3 "n" 0) (64 "c" "\ud83d\ude00" (46 (3 "n" (0 (15 "n") 1)))) (15 "n"))",
       "2"},
      {R"((41 "c") (64 "c" 5 (46)))", "error 16"},
      {R"((41 "c") (64 "c" 5 7))", "error 16"},
      {R"((41 "c") (47 "c" 5 7))", "error 10"},
      // for-of visits a hole as undefined; the constant binding is per iteration.
      {R"((41 "out") (3 "out" (7)) (43 (7) 0 0)
          (41 "a") (3 "a" (7 1)) (43 (15 "a") 2 3)
          (65 "v" (15 "a") (46 (2 (15 "out") "push" (7 (15 "v")))))
          (15 "out"))",
       "[1,undefined,3]"},
      // break stops, continue goes on, return travels up through the loop.
      {R"((41 "s" "v") (3 "s" 0)
          (64 "v" (7 1 2 3 4) (46 (22 (12 (15 "v") 3) (46 (4))) (3 "s" (0 (15 "s") (15 "v")))))
          (15 "s"))",
       "3"},
      {R"((41 "s" "v") (3 "s" 0)
          (64 "v" (7 1 2 3) (46 (22 (12 (15 "v") 2) (46 (6))) (3 "s" (0 (15 "s") (15 "v")))))
          (15 "s"))",
       "4"},
      {R"((50 "f" (46) (66 "v" (7 1 2 3) (46 (22 (12 (15 "v") 2) (46 (36 (15 "v"))))))) (f))", "2"},
      // Counted loop: closures keep their own iteration's copy.
      {R"((41 "i" "fs" "f") (3 "i" 0) (3 "fs" (7))
          (63 (7 "i") (23 (15 "i") 3) (3 "i" (0 (15 "i") 1))
              (46 (2 (15 "fs") "push" (7 (51 "g" (46) (36 (15 "i")))))))
          (3 "f" (17 (15 "fs") 1))
          (f))",
       "1"},
      {R"((63 5 true 0 (46)))", "error 10"},
      // do-while runs its body once even when the condition is false from the start.
      {R"((41 "n") (3 "n" 0) (42 false 0 true (46 (3 "n" (0 (15 "n") 1)))) (15 "n"))", "1"},
      {R"((41 "n") (3 "n" 0) (42 (23 (15 "n") 5) (3 "n" (0 (15 "n") 1)) false (46)) (15 "n"))",
       "5"},
      {R"((42 true 0 false 5))", "error 10"},
  });
}

// A loop over a list walks the list as it was at its start: read in place while nothing changes
// it, or from a copy of what it had still to read, made before the list's first change (or at
// the start, past the walks the manager keeps in place). The same programs run with walks in
// place and with every loop copying at its start give the same values, work and memory; each
// body changes the list (or not) in one way, at its second item, and the rows that change it
// make a walk copy on that change.
TEST(LoopCommandsTest, AListIsWalkedAsItWasWhetherReadInPlaceOrCopied) {
  // "a" is [1,2,3,4,5,<hole>,<hole>,8]; each loop pushes what it reads into "out", and the
  // program shows both.
  auto program = [](const std::string& loop, const std::string& change,
                    const std::string& closers = "") {
    return R"((41 "a" "out" "n" "v" "k" "other" "f") (3 "a" (7 1 2 3 4 5)) (43 (15 "a") 7 8)
        (3 "out" (7)) (3 "n" 0) (3 "other" (7))
        (3 "f" (51 "f" (46) )" +
           change + R"())
        ()" +
           loop + R"( (15 "a")
            (46 (3 "n" (0 (15 "n") 1))
                (22 (12 (15 "n") 2) (46 (f)))
                (2 (15 "out") "push" (7 (15 "v"))))))" +
           closers + R"(
        (7 (15 "out") (15 "a")))";
  };
  struct Change {
    const char* body;
    bool changes;
  };
  const Change changes[] = {
      {R"((2 (15 "other") "push" (7 1)))", false},
      {R"((2 (15 "a") "slice" (7 1)))", false},
      {R"((2 (15 "a") "concat" (7 (15 "a"))))", false},
      {R"((2 (15 "a") "push" (7 9 10)))", true},
      {R"((2 (15 "a") "unshift" (7 0)))", true},
      {R"((2 (15 "a") "pop" (7)))", true},
      {R"((2 (15 "a") "shift" (7)))", true},
      {R"((2 (15 "a") "splice" (7 1 3 7)))", true},
      {R"((2 (15 "a") "reverse" (7)))", true},
      {R"((2 (15 "a") "sort" (7 (51 "c" (46 "x" "y") (36 (37 (15 "y") (15 "x")))))))", true},
      {R"((2 (15 "a") "sort" (7)) (2 (15 "a") "reverse" (7)))", true},
      {R"((43 (15 "a") 3 "x"))", true},
      {R"((43 (15 "a") 5 "y"))", true},
      {R"((43 (15 "a") 12 "z"))", true},
      {R"((43 (15 "a") "length" 3))", true},
      {R"((43 (15 "a") "length" 10))", true},
      // The change made inside a walk of the list by another method.
      {R"((2 (15 "a") "forEach" (7 (51 "g" (46 "x") (2 (15 "a") "pop" (7))))))", true},
  };
  // for-of and for-in (the binding makes no difference to the walk: a constant one and a mutable
  // one); then two loops over the list, the inner one changing it.
  const std::string loops[] = {R"(65 "v")", R"(55 "v")"};
  struct Outcome {
    std::string shown;
    uint64_t work;
    size_t memory;
    uint64_t copied;
  };
  auto run = [](const std::string& text, bool inPlace) {
    APMPRuntime runtime;
    if (!inPlace) runtime.objectManager()->setListWalksInPlace(0);
    Outcome outcome;
    outcome.shown = rules_testing::RunProgram(runtime, text);
    outcome.work = runtime.objectManager()->workDone();
    outcome.memory = runtime.objectManager()->memoryBudget()->used();
    outcome.copied = runtime.objectManager()->listWalksCopied();
    return outcome;
  };
  std::vector<std::string> texts;
  for (const std::string& loop : loops) {
    for (const Change& change : changes) texts.push_back(program(loop, change.body));
  }
  for (const Change& change : changes) {
    // The outer loop reads what the inner one's change left of its copy.
    texts.push_back(program(R"(66 "k" (15 "a") (46 (66 "v")", change.body, "))"));
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    const Change& change = changes[i % std::size(changes)];
    const Outcome inPlace = run(texts[i], true);
    const Outcome copied = run(texts[i], false);
    SCOPED_TRACE(texts[i]);
    EXPECT_EQ(inPlace.shown, copied.shown);
    EXPECT_EQ(inPlace.shown.rfind("[[", 0), 0u) << inPlace.shown;
    EXPECT_EQ(inPlace.work, copied.work);
    EXPECT_EQ(inPlace.memory, copied.memory);
    // Walks in place copy only on a change; copied at their start, never on one.
    EXPECT_EQ(inPlace.copied > 0, change.changes);
    EXPECT_EQ(copied.copied, 0u);
  }
  // What the loop reads is the list as it was, not as it is.
  EXPECT_EQ(RunProgram(program(R"(66 "v")", R"((2 (15 "a") "reverse" (7)))")),
            "[[1,2,3,4,5,undefined,undefined,8],[8,<hole>,<hole>,5,4,3,2,1]]");
  EXPECT_EQ(RunProgram(program(R"(55 "v")", R"((43 (15 "a") "length" 3))")),
            "[[\"0\",\"1\",\"2\",\"3\",\"4\",\"7\"],[1,2,3]]");
}

// Past the walks the manager keeps in place, a loop copies at its start; each loop, in place or
// not, reads its one item, though the innermost body pushes one more at every pass.
TEST(LoopCommandsTest, LoopsPastTheWalksKeptInPlaceCopyAtTheirStart) {
  std::string nested = R"((41 "a" "s") (3 "a" (7 1)) (3 "s" 0))";
  const size_t depth = APMPObjectManager::kListWalks + 2;
  for (size_t i = 0; i < depth; ++i) {
    nested += R"((65 "v)" + std::to_string(i) + R"(" (15 "a") (46 )";
  }
  nested += R"((3 "s" (0 (15 "s") 1)) (2 (15 "a") "push" (7 4)))";
  nested += std::string(2 * depth, ')');
  nested += R"( (7 (15 "s") (16 (15 "a") "length")))";
  for (bool inPlace : {true, false}) {
    APMPRuntime runtime;
    if (!inPlace) runtime.objectManager()->setListWalksInPlace(0);
    EXPECT_EQ(rules_testing::RunProgram(runtime, nested), "[1,2]") << inPlace;
    EXPECT_EQ(runtime.objectManager()->listWalksCopied(),
              inPlace ? APMPObjectManager::kListWalks : 0u);
  }
}

TEST(VariableCommandsTest, Table) {
  ExpectRows({
      {R"((3 "x" 5))", "error 2"},
      {R"((41 "x") (3 "x" 5))", "5"},
      {R"((41 5))", "error 10"},
      {R"((52 "a" 1 "b"))", "error 9"},
      {R"((52 "a" 1 5 2) (15 "a"))", "error 10"},
      {R"((52 "a" 1 "b" 2) (0 (15 "a") (15 "b")))", "3"},
      {R"((8 1 "x" "1" "y"))", "{1:\"y\"}"},
      {R"((8 1))", "error 9"},
      // String properties: units by index, "length", nothing else.
      {R"((16 "abc" 1))", "\"b\""},
      {R"((16 "abc" "1"))", "\"b\""},
      {R"((16 "abc" 1.5))", "undefined"},
      {R"((16 "abc" -1))", "undefined"},
      {R"((16 "abc" 3))", "undefined"},
      {R"((16 "abc" "length"))", "3"},
      {R"((16 (45) "x"))", "undefined"},
      {R"((16 5 "x"))", "undefined"},
      {R"((43 (45) "x" 1))", "error 6"},
      {R"((43 (44) "x" 1))", "error 6"},
      {R"((43 5 "x" 1))", "1"},
      {R"((41 "m") (3 "m" (8)) (43 (15 "m") 1 "v") (16 (15 "m") "1"))", "\"v\""},
      {R"((40 (45)))", "\"object\""},
      {R"((40 (7)))", "\"object\""},
      {R"((40 (8)))", "\"object\""},
      {R"((40 (44)))", "\"undefined\""},
      {R"((40 (51 "f" (46))))", "\"function\""},
      {R"((40 1))", "\"number\""},
      {R"((40 "s"))", "\"string\""},
      {R"((40 true))", "\"boolean\""},
      {R"((44 (3 "undeclared" 1)))", "error 2"},
  });
}

TEST(ComparisonCommandsTest, Table) {
  ExpectRows({
      // Loose equality tiers.
      {R"((12 (45) (44)))", "true"},
      {R"((12 (45) 0))", "false"},
      {R"((12 (44) ""))", "false"},
      {R"((12 "1" 1))", "true"},
      {R"((12 true 1))", "true"},
      {R"((12 NaN NaN))", "false"},
      {R"((12 (7 1) "1"))", "true"},
      {R"((12 (7 1) (7 1)))", "false"},
      {R"((29 "1" 1))", "false"},
      // Strict equality.
      {R"((20 "1" 1))", "false"},
      {R"((20 "a" "a"))", "true"},
      {R"((21 1 1))", "false"},
      // Relational: text against text, numbers otherwise; NaN is never ordered.
      {R"((23 "10" "9"))", "true"},
      {R"((23 "10" 9))", "false"},
      // Arrays, maps and functions compare as text with strings and with each other.
      {R"((23 (7 10) "9"))", "true"},
      {R"((18 (7 10) (7 9)))", "false"},
      {R"((23 (8 "a" 1) "[p"))", "true"},
      {R"((23 "b" "a"))", "false"},
      {R"((23 "B" "a"))", "true"},
      {R"((24 1 1))", "true"},
      {R"((18 2 1))", "true"},
      {R"((19 1 2))", "false"},
      {R"((23 NaN 1))", "false"},
      {R"((19 NaN NaN))", "false"},
      {R"((12 1))", "error 9"},
      {R"((23 (36) 1))", "error 4"},
      // Logical: short-circuit, and the operand itself as result.
      {R"((1 0 (3 "undeclared" 1)))", "0"},
      {R"((30 "" "d"))", "\"d\""},
      {R"((30 "c" (3 "undeclared" 1)))", "\"c\""},
      {R"((1 1 "x"))", "\"x\""},
      {R"((28 ""))", "true"},
      {R"((28 1 2))", "error 9"},
  });
}

TEST(MathCommandsTest, Table) {
  ExpectRows({
      {R"((0 1 "2"))", "\"12\""},
      {R"((0 1 (7 2 3)))", "\"12,3\""},
      {R"((0 1 true))", "2"},
      {R"((0 1 (44)))", "NaN"},
      {R"((0 1 (45)))", "1"},
      {R"((0 (8) 1))", "\"[object Object]1\""},
      {R"((10 1 (27 0)))", "-Infinity"},
      {R"((10 0 0))", "NaN"},
      {R"((25 5.5 2))", "1.5"},
      {R"((25 -5 3))", "-2"},
      {R"((25 5 0))", "NaN"},
      {R"((25 Infinity 2))", "NaN"},
      {R"((25 5 Infinity))", "5"},
      {R"((37 5 "2"))", "3"},
      {R"((26 "3" 4))", "12"},
      {R"((57 1 31))", "-2147483648"},
      {R"((57 1 32))", "1"},
      {R"((60 -1 28))", "-1"},
      {R"((61 -1 28))", "15"},
      {R"((61 -1 0))", "4294967295"},
      {R"((59 4294967296 0))", "0"},
      {R"((59 2147483648 0))", "-2147483648"},
      {R"((61 3000000000 0))", "3000000000"},
      {R"((59 NaN 0))", "0"},
      {R"((59 2.9 0))", "2"},
      {R"((59 -2.9 0))", "-2"},
      {R"((58 5))", "-6"},
      {R"((56 12 10))", "8"},
      {R"((62 12 10))", "6"},
      {R"((41 "y") (32 1 (3 "y" 2)) (15 "y"))", "2"},
      {R"((34 "x"))", "\"x\""},
      {R"((0 1))", "error 9"},
      {R"((37 (36) 1))", "error 4"},
  });
}

// Text added to a string that a statement just made grows it in place; a string that a variable,
// a literal or anything else still holds never changes.
TEST(MathCommandsTest, ConcatenationLeavesSharedStringsAlone) {
  ExpectRows({
      {R"((41 "s" "t") (3 "s" "ab") (3 "t" (0 (0 (15 "s") 1) ",")) (7 (15 "s") (15 "t")))",
       R"(["ab","ab1,"])"},
      {R"((41 "k" "r") (3 "k" "x") (50 "F" (46) (36 (15 "k")))
          (3 "r" (0 (F) "y")) (7 (15 "k") (15 "r") (0 (F) (F))))",
       R"(["x","xy","xx"])"},
      {R"((41 "a") (3 "a" (0 (34 "lit") "x")) (7 (15 "a") (34 "lit") (0 (34 "lit") "")))",
       R"(["litx","lit","lit"])"},
      {R"((50 "G" (46) (36 (0 "p" 1))) (0 (0 (G) 2) (0 (G) 3)))", R"("p12p13")"},
      {R"((0 (0 "" 1.5) -2))", R"("1.5-2")"},
      {R"((41 "a") (3 "a" (7 "q")) (0 (0 (16 (15 "a") 0) "r") (16 (15 "a") 0)))", R"("qrq")"},
      // The size limit holds for a string grown in place: 2^19 doubled fits, one more unit not.
      {R"((41 "s") (3 "s" "xxxxxxxxxxxxxxxx")
          (42 (23 (16 (15 "s") "length") 524288) (3 "s" (0 (15 "s") (15 "s"))) false (46))
          (7 (16 (0 (0 (15 "s") (15 "s")) "") "length")))",
       "[1048576]"},
      {R"((41 "s") (3 "s" "xxxxxxxxxxxxxxxx")
          (42 (23 (16 (15 "s") "length") 524288) (3 "s" (0 (15 "s") (15 "s"))) false (46))
          (0 (0 (15 "s") (15 "s")) "y"))",
       "error 19"},
  });
}

TEST(StringCommandsTest, Table) {
  ExpectRows({
      {R"((2 "abc" "charAt" (7 5)))", "\"\""},
      {R"((2 "abc" "charAt" (7 -1)))", "\"\""},
      {R"((2 "abc" "charAt" (7)))", "\"a\""},
      {R"((2 "abc" "charAt" (7 NaN)))", "\"a\""},
      {R"((2 "abc" "indexOf" (7 "")))", "-1"},
      {R"((2 "abcabc" "indexOf" (7 "c" 3)))", "5"},
      {R"((2 "abc" "indexOf" (7)))", "-1"},
      {R"((2 "xundefined" "indexOf" (7)))", "1"},
      {R"((2 "abcabc" "lastIndexOf" (7 "c")))", "5"},
      {R"((2 "abcabc" "lastIndexOf" (7 "c" 3)))", "2"},
      // The search range ends a search length past the position: an occurrence starting there
      // counts.
      {R"((2 "abcabc" "lastIndexOf" (7 "c" 2)))", "2"},
      {R"((2 "abcabc" "lastIndexOf" (7 "bc" 1)))", "1"},
      {R"((2 "abcabc" "lastIndexOf" (7 "c" 1)))", "-1"},
      {R"((2 "abc" "slice" (7 -2)))", "\"bc\""},
      {R"((2 "abc" "slice" (7 2 1)))", "\"\""},
      {R"((2 "abc" "slice" (7 1 (44))))", "\"\""},
      {R"((2 "abc" "substring" (7 2 0)))", "\"ab\""},
      {R"((2 "a,b,,c" "split" (7 ",")))", "[\"a\",\"b\",\"\",\"c\"]"},
      {R"((2 "abc" "split" (7 "")))", "[\"a\",\"b\",\"c\"]"},
      {R"((2 "abc" "split" (7 "" 2)))", "[\"a\",\"b\"]"},
      {R"((2 "abc" "split" (7)))", "[\"abc\"]"},
      {R"((2 "a,b" "split" (7 "," 0)))", "[]"},
      {R"((2 "" "split" (7 ",")))", "[\"\"]"},
      {R"((2 ",a," "split" (7 ",")))", "[\"\",\"a\",\"\"]"},
      {R"((2 "aXbX" "replace" (7 "X" "-")))", "\"a-bX\""},
      {R"((2 "abc" "replace" (7 "" "-")))", "\"-abc\""},
      {R"((2 "abc" "replace" (7 "b")))", "\"aundefinedc\""},
      {R"((2 "abc" "replace" (7 "b" "$&$1")))", "\"a$&$1c\""},
      {R"((2 "abc" "replace" (7 "z" "-")))", "\"abc\""},
      {R"((2 "abc" "replace" (7 "b" (51 "f" (46 "p" "i" "s") (36 (0 (15 "p") (15 "i")))))))",
       "\"ab1c\""},
      {R"((2 "abc" "match" (7 "z")))", "null"},
      {R"((2 "abc" "match" (7 "")))", "[\"\"]"},
      {R"((2 "a1b2" "match" (7 "\\d")))", "[\"1\"]"},
      {R"((2 "abc" "match" (7 "(")))", "error regex 3"},
      {R"((2 "abc" "search" (7 "c")))", "2"},
      {R"((2 "abc" "search" (7 "")))", "0"},
      {R"((2 "abc" "hasOwnProperty" (7 "length")))", "true"},
      {R"((2 "abc" "hasOwnProperty" (7 2)))", "true"},
      {R"((2 "abc" "hasOwnProperty" (7 3)))", "false"},
      {R"((2 "abc" "hasOwnProperty" (7 1.5)))", "false"},
      {R"((2 "abc" "toString" (7 1)))", "error 9"},
      {R"((2 "abc" "nope" (7)))", "error 17"},
      {R"((2 "  a b \n" "trim" (7)))", "\"a b\""},
      {R"((2 "Stra\u00dfe" "toUpperCase" (7)))", "\"STRASSE\""},
      {R"((2 "ABC" "toLocaleLowerCase" (7)))", "\"abc\""},
      // Case maps over UTF-16 units: a lone surrogate stays where it is, a pair maps as one.
      {R"((20 (2 "a\ud800b" "toUpperCase" (7)) "A\ud800B"))", "true"},
      {R"((20 (2 "\udc00Z" "toLowerCase" (7)) "\udc00z"))", "true"},
      {R"((20 (2 "\ud801\udc00" "toLowerCase" (7)) "\ud801\udc28"))", "true"},
      {R"((2 "a" "concat" (7 1 (45) (7 2 3))))", "\"a1null2,3\""},
      // A character outside the BMP is two units.
      {R"((16 "\ud83d\ude00" "length"))", "2"},
      {R"((2 "x\ud83d\ude00" "charAt" (7 1)))", "\"\xef\xbf\xbd\""},
      // A pattern that backtracks without end fails within its bound.
      {R"((2 "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab"
            "match" (7 "^(a+)+$")))",
       "error 19"},
  });
}

TEST(ArrayCommandsTest, Table) {
  ExpectRows({
      {R"((2 (7 1 2 3) "indexOf" (7 2 -1)))", "-1"},
      {R"((2 (7 1 2 3) "indexOf" (7 1 5)))", "-1"},
      {R"((2 (7 1 2 3) "indexOf" (7 3 -1)))", "2"},
      {R"((2 (7 1 2 1) "lastIndexOf" (7 1)))", "2"},
      {R"((2 (7 1 2 1) "lastIndexOf" (7 1 -2)))", "0"},
      {R"((2 (7 1 2 1) "lastIndexOf" (7 1 -9)))", "-1"},
      {R"((2 (7 1 2) "join" (7)))", "\"1,2\""},
      {R"((2 (7 1 2) "join" (7 (44))))", "\"12\""},
      {R"((2 (7 1 2) "join" (7 "-")))", "\"1-2\""},
      {R"((2 (7 1 2 3 4) "slice" (7 -2)))", "[3,4]"},
      {R"((2 (7 1 2 3 4) "slice" (7 1 (44))))", "[]"},
      {R"((41 "a") (3 "a" (7 1 2 3 4)) (13 (2 (15 "a") "splice" (7 1 2))))", "[2,3]"},
      {R"((41 "a") (3 "a" (7 1 2 3 4)) (2 (15 "a") "splice" (7 1 2)) (15 "a"))", "[1,4]"},
      {R"((41 "a") (3 "a" (7 1 2 3 4)) (2 (15 "a") "splice" (7 -1 0 9)) (15 "a"))", "[1,2,3,9,4]"},
      {R"((2 (7 1 2) "splice" (7)))", "[]"},
      {R"((2 (7) "reduce" (7 (51 "f" (46 "a" "b") (36 (0 (15 "a") (15 "b")))))))", "error 8"},
      {R"((2 (7) "reduce" (7 (51 "f" (46 "a" "b") (3 "x" 1)) 0)))", "0"},
      {R"((2 (7 "a" "b" "c") "reduceRight"
            (7 (51 "f" (46 "a" "b") (36 (0 (15 "a") (15 "b")))) "")))",
       "\"cba\""},
      {R"((2 (7 1 2 3) "reduce" (7 (51 "f" (46 "a" "b") (36 (0 (15 "a") (15 "b")))))))", "6"},
      // Holes are skipped: not read as undefined, not counted.
      {R"((41 "a") (3 "a" (7 1)) (43 (15 "a") 2 3)
          (2 (15 "a") "reduce" (7 (51 "f" (46 "x" "y") (36 (0 (15 "x") (15 "y")))))))",
       "4"},
      {R"((41 "a" "n") (3 "n" 0) (3 "a" (7)) (43 (15 "a") 3 7)
          (2 (15 "a") "reduceRight" (7 (51 "f" (46 "x" "y") (3 "n" (0 (15 "n") 1))) 0))
          (15 "n"))",
       "1"},
      {R"((2 (7 1) "reduce" (7 5)))", "error 10"},
      {R"((2 (7 1) "reduce" (7)))", "error 9"},
      // map keeps holes; forEach skips them.
      {R"((41 "a") (3 "a" (7 1)) (43 (15 "a") 2 3)
          (2 (15 "a") "map" (7 (51 "f" (46 "v") (36 (26 (15 "v") 2))))))",
       "[2,<hole>,6]"},
      {R"((41 "a" "n") (3 "n" 0) (3 "a" (7 1)) (43 (15 "a") 2 3)
          (2 (15 "a") "forEach" (7 (51 "f" (46 "v") (3 "n" (0 (15 "n") 1)))))
          (15 "n"))",
       "2"},
      {R"((2 (7 1 2 3) "filter" (7 (51 "f" (46 "v") (36 (18 (15 "v") 1))))))", "[2,3]"},
      {R"((2 (7 1 2 3) "every" (7 (51 "f" (46 "v") (36 (18 (15 "v") 0))))))", "true"},
      {R"((2 (7) "every" (7 (51 "f" (46 "v") (36 false)))))", "true"},
      {R"((2 (7 1 2 3) "some" (7 (51 "f" (46 "v") (36 (18 (15 "v") 2))))))", "true"},
      {R"((2 (7 1 2) "some" (7 5)))", "error 10"},
      // Elements appended during a walk are not visited.
      {R"((41 "a" "n") (3 "n" 0) (3 "a" (7 1 2))
          (2 (15 "a") "forEach" (7 (51 "f" (46 "v")
              (2 (15 "a") "push" (7 9)) (3 "n" (0 (15 "n") 1)))))
          (15 "n"))",
       "2"},
      {R"((2 (7 1) "sort" (7 5)))", "[1]"},
      {R"((2 (7 2 1) "sort" (7 5)))", "error 10"},
      {R"((2 (7 3 (44) 1 2) "sort" (7)))", "[1,2,3,undefined]"},
      {R"((2 (7 3 1 2) "sort" (7 (51 "f" (46 "a" "b") (36 (37 (15 "b") (15 "a")))))))", "[3,2,1]"},
      // A comparator that lies or empties the array ends the sort soundly.
      {R"((2 (7 3 1 2 5 4) "sort" (7 (51 "f" (46 "a" "b") (36 1)))))", "[3,1,2,5,4]"},
      {R"((41 "a") (3 "a" (7 3 1 2 5 4))
          (2 (15 "a") "sort" (7 (51 "f" (46 "x" "y") (43 (15 "a") "length" 0) (36 -1))))
          (2 (15 "a") "toString" (7)))",
       "\"4,5,2,1,3\""},
      {R"((2 (7) "push" (7 1 2)))", "2"},
      {R"((41 "a") (3 "a" (7 7)) (2 (15 "a") "pop" (7)))", "7"},
      {R"((41 "a") (3 "a" (7 7)) (2 (15 "a") "pop" (7)) (15 "a"))", "[]"},
      {R"((41 "a") (3 "a" (7 1 2)) (2 (15 "a") "unshift" (7 8 9)) (15 "a"))", "[8,9,1,2]"},
      // Elements put in front one at a time, many times: the storage grows with the elements,
      // not with the number of calls.
      {R"((41 "a" "n") (3 "a" (7 1 2)) (3 "n" 0)
          (42 (23 (15 "n") 200) (3 "n" (0 (15 "n") 1)) false (46 (2 (15 "a") "unshift" (7 0))))
          (16 (15 "a") "length"))",
       "202"},
      {R"((2 (7 1 2) "shift" (7)))", "1"},
      {R"((2 (7 1 2) "reverse" (7)))", "[2,1]"},
      {R"((2 (7 1) "concat" (7 (7 2 3) 4)))", "[1,2,3,4]"},
      {R"((2 (7 1) "hasOwnProperty" (7 "length")))", "true"},
      {R"((2 (7 1) "hasOwnProperty" (7 1)))", "false"},
      {R"((41 "a") (3 "a" (7 1 2)) (43 (15 "a") "join" 5) (2 (15 "a") "join" (7)))", "error 17"},
      {R"((2 (7 1) "nope" (7)))", "error 17"},
      {R"((2 (7 1) "pop" (7 1)))", "error 9"},
  });
}

}  // namespace
