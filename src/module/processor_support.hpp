// The import-time check that the processor runs the instructions the
// extension is compiled for.
//
// Every numerical file is built with -mavx2 -mfma and has no path without
// them (the network's eight-lane packets and fused multiply-adds are what
// make its results bit-exact), so on a processor without AVX2 or FMA the
// first such instruction would kill the interpreter with SIGILL. The init
// entry asks the processor first and refuses the import with a message
// instead. The entry's file is compiled without those instructions, and this
// header uses nothing but C strings, so that no shared template code (which
// the linker may take from a file compiled with AVX2) runs before the
// question is answered.
#pragma once

namespace velorin {

struct ProcessorFeatures {
  bool avx2;
  bool fma;
};

// What the running processor (and the system, which must save the AVX
// registers) supports.
inline ProcessorFeatures running_processor() {
  __builtin_cpu_init();
  return {__builtin_cpu_supports("avx2") != 0, __builtin_cpu_supports("fma") != 0};
}

// The instructions of this build that `features` lack ("AVX2", "FMA" or
// "AVX2 and FMA"), or nullptr when it has them all.
inline const char* missing_instructions(ProcessorFeatures features) {
  if (!features.avx2) return features.fma ? "AVX2" : "AVX2 and FMA";
  return features.fma ? nullptr : "FMA";
}

// The ImportError message, a printf format for missing_instructions().
inline constexpr const char kUnsupportedProcessor[] =
    "velorin cannot run on this processor: it lacks the %s instructions that the extension is "
    "built for (compiled with -mavx2 -mfma, which need an Intel Haswell, AMD Excavator or later "
    "x86-64 processor); there is no build of velorin without them";

}  // namespace velorin
