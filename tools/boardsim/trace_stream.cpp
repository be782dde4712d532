#include "tools/boardsim/trace_stream.h"

#include <cerrno>
#include <cstring>

#include <algorithm>

#include "sim/devices/gpio.h"
#include "tools/boardsim/timeline.h"

namespace boardsim {
namespace {

using sim::TraceEntry;
using sim::TraceKind;

constexpr size_t kFlushBytes = 64 * 1024;

// The images whose accesses the report reads (see ReportReads).
enum class Reader : uint8_t { kOther, kBoardDxe, kBoardPei, kSmbusSyncDxe };

Reader ReaderOf(const std::string& image) {
  if (image == "board_dxe") return Reader::kBoardDxe;
  if (image == "board_pei") return Reader::kBoardPei;
  if (image == "smbus_sync_dxe") return Reader::kSmbusSyncDxe;
  return Reader::kOther;
}

// `reader`: what ReaderOf says of the entry's image.
bool ReportReads(Reader reader, const TraceEntry& e) {
  if (e.kind == TraceKind::kEvent && e.name == "SoftwareSmi") return true;
  switch (reader) {
    case Reader::kBoardDxe:
      return (e.kind == TraceKind::kMemWrite && e.address >= 0x4C0 && e.address <= 0x4FF) ||
             (e.kind == TraceKind::kPortWrite && (e.address == 0x70 || e.address == 0x71 ||
                                                  e.address == 0x402 || e.address == 0xB2));
    case Reader::kBoardPei:
      // The GUID-extension HOBs it asked for, and what ProgramGpios read.
      return (e.kind == TraceKind::kService && e.name == "CreateHob") ||
             (e.kind == TraceKind::kPortRead && e.width == 4 &&
              sim::GpioBlock::IsRegister(static_cast<uint16_t>(e.address)));
    case Reader::kSmbusSyncDxe:
      return (e.kind == TraceKind::kPortWrite && e.address == 0x72) ||
             (e.kind == TraceKind::kPortRead && e.address == 0x73);
    case Reader::kOther:
      break;
  }
  return false;
}

}  // namespace

TraceStream::TraceStream(sim::Trace& trace, std::FILE* out, bool keep_all)
    : trace_(trace), out_(out), keep_all_(keep_all) {
  if (out_) writer_.emplace(trace_, [this](const std::string& line) { Write(line); });
  trace_.set_tap([this](TraceEntry&& entry) { Add(std::move(entry)); });
  attached_ = true;
}

TraceStream::~TraceStream() {
  try {
    Detach();
  } catch (const TraceWriteError&) {
    // Ended by another exception: the failed write shows as ok() false.
  }
}

void TraceStream::Detach() {
  if (!attached_) return;
  attached_ = false;
  struct Untap {
    sim::Trace& trace;
    ~Untap() { trace.set_tap(nullptr); }
  } untap{trace_};
  Finish();
}

void TraceStream::LimitSmis(size_t listed, UnlistedSmis* unlisted,
                            std::function<std::string(sim::Time)> phase_of) {
  smis_listed_ = listed;
  unlisted_ = unlisted;
  phase_of_ = std::move(phase_of);
}

bool TraceStream::CountUnlisted(const TraceEntry& entry) {
  if (!unlisted_) return false;
  // As the report measures an SMI: from its event over the SMM entries right after it.
  if (entry.in_smm) {
    for (OpenSmi& smi : open_smis_) {
      smi.end = entry.time;
      if (entry.kind != TraceKind::kEvent) {
        smi.handlers.insert(ImageName(trace_, entry.image));
      }
    }
  } else {
    CloseUnlisted();
  }
  if (entry.kind == TraceKind::kEvent && entry.name == "SoftwareSmi") {
    if (smis_seen_ < smis_listed_) {
      smis_seen_++;
    } else {
      OpenSmi smi;
      smi.key.command = std::stoul(entry.args, nullptr, 0);
      smi.key.raised_by = ImageName(trace_, entry.image);
      smi.key.phase = phase_of_ ? phase_of_(entry.time) : "";
      smi.start = smi.end = entry.time;
      open_smis_.push_back(std::move(smi));
      return true;
    }
  }
  return !open_smis_.empty() && entry.in_smm;
}

void TraceStream::CloseUnlisted() {
  for (OpenSmi& smi : open_smis_) {
    smi.key.handlers.assign(smi.handlers.begin(), smi.handlers.end());
    unlisted_->Add(std::move(smi.key), (smi.end - smi.start) / 1000.0);
  }
  open_smis_.clear();
}

void TraceStream::Add(TraceEntry&& entry) {
  if (writer_) writer_->Add(entry);
  if (timeline_) timeline_->Add(entry);
  if (smi_waits_) smi_waits_->Add(entry);
  if (keep_all_) {
    Keep(entry);
    return;
  }
  if (CountUnlisted(entry)) return;
  // Images are only ever added to the trace's list: their readers are looked up once.
  const std::vector<std::string>& images = trace_.images();
  while (readers_.size() < images.size()) readers_.push_back(static_cast<uint8_t>(ReaderOf(images[readers_.size()])));
  const Reader reader =
      entry.image < readers_.size() ? static_cast<Reader>(readers_[entry.image]) : Reader::kOther;
  bool keep = ReportReads(reader, entry) || keep_next_;
  keep_next_ = keep && entry.kind == TraceKind::kEvent && entry.name == "SoftwareSmi";
  if (entry.in_smm) {
    if (!in_smm_run_) {
      in_smm_run_ = true;
      run_images_.clear();
      keep = true;
    }
    if (entry.kind != TraceKind::kEvent &&
        std::find(run_images_.begin(), run_images_.end(), entry.image) == run_images_.end()) {
      run_images_.push_back(entry.image);
      keep = true;
    }
    if (!keep) {
      run_last_ = std::move(entry);
      return;
    }
    run_last_.reset();  // a later entry of the run is kept: the end time holds
  } else if (in_smm_run_) {
    in_smm_run_ = false;
    if (run_last_) Keep(*run_last_);
    run_last_.reset();
    keep = true;  // ends the run in the kept list as it does in the whole trace
  }
  if (keep) Keep(entry);
}

void TraceStream::Keep(const TraceEntry& entry) { trace_.Keep(entry); }

void TraceStream::TakeLoaded() {
  readers_.clear();  // the loaded trace brought its own list of images
  // The trace counted them (and its strays) when it loaded them.
  for (TraceEntry& entry : trace_.TakeEntries()) Add(std::move(entry));
}

void TraceStream::WriteLine(const std::string& line) { Write(line); }

void TraceStream::BeginPhase(const std::string& name, sim::Time time) {
  if (writer_) writer_->BeginPhase(name, time);
}

void TraceStream::EndPhase(sim::Time time) {
  if (writer_) writer_->EndPhase(time);
}

void TraceStream::Write(const std::string& text) {
  buffer_ += text;
  if (buffer_.size() >= kFlushBytes) WriteOut();
}

void TraceStream::WriteOut() {
  if (!out_ || buffer_.empty() || !ok_) {
    buffer_.clear();
    return;
  }
  const bool written = std::fwrite(buffer_.data(), 1, buffer_.size(), out_) == buffer_.size() &&
                       std::fflush(out_) == 0;
  buffer_.clear();
  if (!written) {
    // The boot stops here: what follows could not be traced.
    ok_ = false;
    throw TraceWriteError(std::strerror(errno != 0 ? errno : EIO));
  }
}

void TraceStream::Finish() {
  if (finished_) return;
  finished_ = true;
  if (unlisted_) CloseUnlisted();
  if (in_smm_run_ && run_last_) {
    // The boot ended inside an SMM run: its latest entry keeps the run's end time.
    Keep(*run_last_);
    run_last_.reset();
  }
  if (writer_) writer_->Finish();
  WriteOut();
}

}  // namespace boardsim
