// Texts the GUI pages show: the remaining time of an upload, the e-mail address check of the
// account pages and byte sizes. Plain functions, safe on any thread.
#pragma once

#include <QString>
#include <QtGlobal>

namespace nimbora {

// "about " and the time left at the rate seen so far: `done` of `total` units done, `doneAtStart`
// of them already when the span of `elapsedMs` milliseconds began. Empty while the span is 1 s or
// shorter; "calculating..." while under 2 s are left or no rate can be told yet.
QString formatTimeRemaining(double done, double doneAtStart, double total, int elapsedMs);

// Whether `address` has the form of an e-mail address: a local part of printable ASCII other than
// the specials "()<>@,;:\\\"[]" or of quoted strings, "@", and a domain of printable ASCII other than
// the specials with at least one "." and no empty label before a ".".
bool isValidEmail(const QString& address);

// A share link as the log shows it: its last 64 characters (which open the share) as "*".
QString maskedShareLink(const QString& link);

// The byte count in the largest unit of 1024 it exceeds ("1 KB" from 1025 on): whole numbers in
// Bytes, KB and MB, two decimals from GB on.
QString formatByteSize(quint64 bytes);

}  // namespace nimbora
