#include "tarnbus.hpp"

namespace tarnbus {

void LIBUSB_CALL XferCallback(libusb_transfer* transfer) {
    auto* xfer = static_cast<CanXfer*>(transfer->user_data);
    xfer->dev_->OnXfer(xfer);
}

// Sends `length` bytes on an OUT transfer whose mutex the caller holds; returns the sent size.
uint32_t SendOut(CanXfer& xfer, uint8_t* data, int length, int timeout) {
    xfer.Reset();
    xfer.ClrSize();
    xfer.Setup(data, length, XferCallback, static_cast<unsigned int>(timeout));
    if (xfer.Submit() == 0 && !xfer.Signaled() && !xfer.dev_->Aborted()) xfer.Wait(timeout + 1000);
    xfer.Cancel();
    return xfer.GetSize();
}

// Receives one IN transfer whose mutex the caller holds; returns the received size.
uint32_t ReceiveIn(CanXfer& xfer, int timeout) {
    xfer.Reset();
    xfer.ClrSize();
    if (xfer.Submit() == 0 && !xfer.Signaled() && !xfer.dev_->Aborted()) xfer.Wait(timeout + 1000);
    xfer.Cancel();
    return xfer.GetSize();
}

CanXfer::CanXfer() : xfer_(libusb_alloc_transfer(0)) {}
CanXfer::~CanXfer() { libusb_free_transfer(xfer_); }

void CanXfer::Init(CanDev* dev, uint8_t ep, uint32_t size) {
    dev_ = dev;
    ep_ = ep;
    buf_.resize(size);
    cap_.resize(size);
    TB_DBG("+++ ep=0x%02x, bufsz=0x%04x(%d)\n", ep, size, size);
}

void CanXfer::Setup(libusb_transfer_cb_fn cb, unsigned int timeout) {
    Setup(buf_.data(), static_cast<int>(buf_.size()), cb, timeout);
}

void CanXfer::Setup(uint8_t* buffer, int length, libusb_transfer_cb_fn cb, unsigned int timeout) {
    libusb_fill_bulk_transfer(xfer_, dev_->Handle(), ep_, buffer, length, cb, this, timeout);
    TB_XDBG("*** ep=0x%02x, size=0x%04x, timeout=%d\n", ep_, length, static_cast<int>(timeout));
}

int CanXfer::Submit() {
    const int ret = libusb_submit_transfer(xfer_);
    submitted_ = ret == 0;
    // The host controller may have ended the streams with plain transfer errors before the
    // disconnect was known; a submission is then the first to find the device gone.
    if (ret == LIBUSB_ERROR_NO_DEVICE) dev_->NoteNoDevice(ep_);
    TB_XDBG("+++ ep=0x%02x\n", ep_);
    return ret;
}

void CanXfer::Cancel() {
    // Only a transfer in flight can be cancelled; the others have nothing to stop.
    if (!submitted_) return;
    libusb_cancel_transfer(xfer_);
    TB_XDBG("*** ep=0x%02x\n", ep_);
}

void CanXfer::Capture(bool copy) {
    submitted_ = false;
    size_ = static_cast<uint32_t>(xfer_->actual_length);
    if (copy && size_ > 0) {
        if (cap_.size() < size_) cap_.resize(size_);
        std::memcpy(cap_.data(), xfer_->buffer, size_);
    }
    TB_XDBG("*** ep=0x%02x, %d\n", ep_, size_);
}

void CanDev::OnXfer(CanXfer* xfer) {
    // Abort takes every transfer's lock, so it runs after the completion has let go of its own.
    if (HandleXfer(xfer)) OnUnplug(xfer->ep_);
    TakeUnplug();
    TB_DBG("--- tid=0x%lx\n", Tid());
}

bool CanDev::HandleXfer(CanXfer* xfer) {
    libusb_transfer* t = xfer->xfer_;
    TB_DBG("+++ tid=0x%lx, ep=0x%02x, status=%d, size=%d\n", Tid(), xfer->ep_, t->status, t->actual_length);
    XGuard guard(xfer);
    if (t->status == LIBUSB_TRANSFER_TIMED_OUT && (xfer->ep_ & kEpIn) != 0) {
        if (LogOn(kLogDbg | kLogTimeout))
            LogLine(false, "DBG", __PRETTY_FUNCTION__, __LINE__, "*** tid=0x%lx, ep=0x%02x, status=%d, size=%d\n",
                    Tid(), xfer->ep_, t->status, t->actual_length);
        xfer->Setup(t->buffer, t->length, XferCallback, kNoTimeout);
        xfer->Submit();
        return false;
    }
    if (t->status == LIBUSB_TRANSFER_COMPLETED) {
        if (xfer->ep_ == kEpCmdOut || xfer->ep_ == kEpTxOut || xfer->ep_ == kEpAckIn) {
            xfer->Capture(xfer->ep_ == kEpAckIn);
            xfer->Signal();
        } else {
            xfer->Capture(xfer->ep_ == kEpTxAckIn);
            if (xfer->ep_ == kEpTxAckIn) {
                OnTxAck(xfer);
            } else {
                Recv(xfer->buf_.data(), xfer->GetSize());
            }
            const int ret = xfer->Submit();
            TB_DBG("submit: ep=0x%02x, ret=%d\n", xfer->ep_, ret);
        }
    } else {
        xfer->submitted_ = false;
        if (t->status != LIBUSB_TRANSFER_CANCELLED) {
            TB_WRN("xfer failed: ep=0x%02x, status=%d, size=%d\n", xfer->ep_, t->status, t->actual_length);
            // A waiting caller learns of the failure at once instead of at the end of its wait.
            xfer->Signal();
        }
    }
    return t->status == LIBUSB_TRANSFER_NO_DEVICE;
}

void CanDev::OnTxAck(CanXfer* xfer) {
    const uint8_t* d = xfer->GetData();
    const uint32_t size = xfer->GetSize();
    if (size == kTxAckSize && d[0] == kSync && d[2] < kCanChannels) {
        if (LogOn(kLogDump))
            LogLine(false, "DBG", __PRETTY_FUNCTION__, __LINE__,
                    "can%d: TXACK: %02x %02x %02x %02x %02x %02x %02x %02x\n", d[2], d[0], d[1], d[2], d[3], d[4], d[5],
                    d[6], d[7]);
        XGuard guard(&txack_[d[2]]);
        txcnt_[d[2]] = d[kTxAckCountOffset];
        txack_[d[2]].Signal();
    } else {
        TB_DBG("txack ignored: size=%d\n", size);
        if (LogOn(kLogDbg) && d != nullptr) DumpBytes(d, size);
    }
}

}  // namespace tarnbus
