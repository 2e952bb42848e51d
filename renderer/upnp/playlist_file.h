#pragma once
// "Playlist.xml" in the settings folder: the OpenHome playlist across
// restarts. Read once at OpenHome start; written by the playlist saver two
// seconds after the last change (a burst of inserts is one write), at most ten
// seconds after the first change that is not yet written, through a
// temporary file that then replaces the old one, and once more at stop
// (playlist_save_now) so that the last changes are not lost.
//
// The reader is a tolerant string scanner that reads back what the writer
// writes. A file that is damaged (no closing "</Playlist>", empty, cannot be
// read) is renamed to "Playlist.xml.damaged" before anything can overwrite
// it; what could be read from it is still loaded.
//
// Locks: the saver mutex guards the two change flags and is taken after the
// playlist mutex (playlist_mark_changed runs with it held). The write mutex
// serialises whole saves (build and write) and is taken before both; nobody
// takes it while holding either.

#include <cstdint>
#include <string>

// Where the file lives; set once at OpenHome start (tests set their own).
void playlist_file_set_path(const std::string& path);
std::string playlist_file_path();

// Fills the playlist record from the file, starting from a fresh record.
// Caller holds the playlist mutex.
void playlist_load();

// The file text of the current record. Caller holds the playlist mutex.
std::string playlist_xml();
// Bytes of playlist_xml(), counted without building it; `added` is one more
// entry as an Insert would add it (null for none). Caller holds the playlist
// mutex.
struct PlaylistEntry;
size_t playlist_xml_size(const PlaylistEntry* added);
// The largest file the loader reads (256 MiB); an Insert that would make the
// file larger is refused, so that what the saver writes is always read back.
size_t playlist_file_limit();
// Tests set a smaller limit; 0 restores the real one.
void playlist_file_limit_set(size_t bytes);

// Tells the saver that the playlist changed. May be called with the playlist
// mutex held.
void playlist_mark_changed();

// The saver's thread body; never returns.
void playlist_saver_thread();

// Writes a change that still waits for the saver's delay, at once, on the
// calling thread. The console stop and the service stop call it. True when
// nothing was waiting or the file was written. Must not be called with the
// playlist mutex held.
bool playlist_save_now();

// How long the saver waits after the last change (2000 ms; tests shorten it).
void playlist_saver_delay_set(uint32_t ms);
// Completed file writes since start (saver and playlist_save_now).
uint64_t playlist_saves_done();

// The text between the first `open` and the first `close` after it; empty
// when either is missing.
std::string text_between(const std::string& text, const std::string& open, const std::string& close);
