#pragma once
// The audio fixture corpus made at build time (tests/fixtures/
// make_audio_corpus.sh): 1 s tones in every collected format, most tagged
// "Corpus Tone" / "Corpus Artist" / "Corpus Album" / "Corpus Album Artist",
// track "7/12", disc "2/3", date "2019-05-01", genre "Ambient". Read only:
// copy a file into a temp folder before changing or renaming it.
#include <filesystem>
#include <string>

namespace velquin::testing {

inline std::filesystem::path audio_corpus_dir() { return VELQUIN_AUDIO_CORPUS_DIR; }

inline std::filesystem::path corpus_file(const std::string& name) { return audio_corpus_dir() / name; }

}  // namespace velquin::testing
