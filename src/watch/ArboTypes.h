// The job status and printer information records, their JSON forms and the status flag names.
#pragma once

#include "watch/Nullable.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vlpt {

// Defines the records for a print job and for a printer, together with the conversions that fill
// their fields from query values and turn them into JSON. Nullable fields keep "not known" apart
// from zero, false or empty text, and that difference survives into the JSON as null. The job
// record is written out member by member, whereas the printer record is walked through
// ForEachField, which gives every visitor the same names and the same order. Reading and writing
// therefore share one field list, with the field types choosing the matching overload.
class TWmiValue;

// One snapshot of a print job: only what one notification carried, the rest empty.
// Shared between the status cache and every callback that received it (TPrintJobStatusPtr);
// not changed once handed out, so it may be read from any thread.
struct TPrintJobStatus {
    // An empty id is sent as null, so it cannot be confused with an id of 0.
    TNullableUInt32 Id;
    // The JSON members are listed by hand in ToJSON, in another order than here. A field added to
    // this struct is not sent until it gets a line there.
    TNullableText Name;
    TNullableText Paper;
    TNullableUInt32 Priority;
    // Sent as a plain number. ToJSON does not derive the description from it, so whoever fills the
    // record has to set both fields.
    TNullableUInt32 State;
    TNullableText StateDescription;
    // The three dates are independent nullable values; a job that has not reached a stage can
    // leave that date empty, and it is sent as null. Filled dates go out as the text from
    // TDateTime::ToText.
    TNullableDateTime DateCreation;
    TNullableDateTime DateProcessing;
    TNullableDateTime DateCompleted;
    TNullableUInt32 TotalPages;
    // Nothing in this record ties this to TotalPages: either can be empty while the other has a
    // value, so test both before calculating progress.
    TNullableUInt32 CompletedPages;
    TNullableText Printer;
    TNullableText User;
    // Not part of the record's JSON: the watcher ended the job itself because the server went
    // away (or came back without the job), so nothing more will be known of it.
    bool Lost = false;
};

using TPrintJobStatusPtr = std::shared_ptr<const TPrintJobStatus>;

// The extended information of one printer, 85 fields in wire order; each JSON key is the field's name.
struct TExtendedInfoPrinter {
    // A new field needs two entries at matching positions: its declaration here and its line in
    // ForEachFieldOf. Without the second it compiles, but no visitor sees it and it is missing
    // from the JSON.
    TNullableUInt32 Attributes;
    // The integer width matters when filling: the 16-bit conversion refuses values above 65535,
    // the 32-bit one values above 4294967295. Narrowing a field's type can thus turn a value that
    // was accepted into an exception.
    TNullableUInt16 Availability;
    // Array fields are plain vectors without a null state of their own. A null query value and an
    // array without elements both end as an empty vector, and both are sent as [].
    std::vector<TNullableText> AvailableJobSheets;
    TNullableUInt32 AveragePagesPerMinute;
    std::vector<TNullableUInt16> Capabilities;
    std::vector<TNullableText> CapabilityDescriptions;
    TNullableText Caption;
    std::vector<TNullableText> CharSetsSupported;
    TNullableText Comment;
    TNullableUInt32 ConfigManagerErrorCode;
    // Boolean fields have three states; code that reads them must not treat an empty one as false
    // without deciding so.
    TNullableBoolean ConfigManagerUserConfig;
    TNullableText CreationClassName;
    std::vector<TNullableUInt16> CurrentCapabilities;
    TNullableText CurrentCharSet;
    TNullableUInt16 CurrentLanguage;
    TNullableText CurrentMimeType;
    TNullableText CurrentNaturalLanguage;
    TNullableText CurrentPaperType;
    // The query property is called "Default", which is a reserved word in C++ in its lower-case
    // form; the member and the JSON key use this longer name.
    TNullableBoolean IsDefault;
    std::vector<TNullableUInt16> DefaultCapabilities;
    TNullableUInt32 DefaultCopies;
    TNullableUInt16 DefaultLanguage;
    TNullableText DefaultMimeType;
    TNullableUInt32 DefaultNumberUp;
    TNullableText DefaultPaperType;
    TNullableUInt32 DefaultPriority;
    TNullableText Description;
    TNullableUInt16 DetectedErrorState;
    TNullableText DeviceID;
    TNullableBoolean Direct;
    TNullableBoolean DoCompleteFirst;
    TNullableText DriverName;
    TNullableBoolean EnableBIDI;
    TNullableBoolean EnableDevQueryPrint;
    TNullableBoolean ErrorCleared;
    TNullableText ErrorDescription;
    std::vector<TNullableText> ErrorInformation;
    TNullableUInt16 ExtendedDetectedErrorState;
    TNullableUInt16 ExtendedPrinterStatus;
    TNullableBoolean Hidden;
    TNullableUInt32 HorizontalResolution;
    // The date fields are the strictest to fill: the conversion takes only text that starts with
    // 14 digits forming an acceptable date and time, and throws otherwise.
    TNullableDateTime InstallDate;
    TNullableUInt32 JobCountSinceLastReset;
    TNullableBoolean KeepPrintedJobs;
    std::vector<TNullableUInt16> LanguagesSupported;
    TNullableUInt32 LastErrorCode;
    TNullableBoolean Local;
    TNullableText Location;
    TNullableUInt16 MarkingTechnology;
    TNullableUInt32 MaxCopies;
    TNullableUInt32 MaxNumberUp;
    TNullableUInt32 MaxSizeSupported;
    std::vector<TNullableText> MimeTypesSupported;
    TNullableText Name;
    std::vector<TNullableText> NaturalLanguagesSupported;
    TNullableBoolean Network;
    std::vector<TNullableUInt16> PaperSizesSupported;
    std::vector<TNullableText> PaperTypesAvailable;
    TNullableText Parameters;
    TNullableText PNPDeviceID;
    TNullableText PortName;
    std::vector<TNullableUInt16> PowerManagementCapabilities;
    TNullableBoolean PowerManagementSupported;
    std::vector<TNullableText> PrinterPaperNames;
    // A 32-bit field, wide enough for every flag in the printer status table, whose highest is
    // 0x1000000.
    TNullableUInt32 PrinterState;
    // Only 16 bits wide, so flags from 0x10000 upwards, such as WARMING_UP, could not be held
    // here. Do not swap it with PrinterState when a mask is needed for StatusNames.
    TNullableUInt16 PrinterStatus;
    TNullableText PrintJobDataType;
    TNullableText PrintProcessor;
    TNullableUInt32 Priority;
    TNullableBoolean Queued;
    TNullableBoolean RawOnly;
    TNullableText SeparatorFile;
    TNullableText ServerName;
    TNullableBoolean Shared;
    TNullableText ShareName;
    TNullableBoolean SpoolEnabled;
    TNullableDateTime StartTime;
    // Since no query fills this field, it stays empty, and is sent as null, unless other code sets
    // it.
    TNullableText Status;
    TNullableUInt16 StatusInfo;
    TNullableText SystemCreationClassName;
    TNullableText SystemName;
    TNullableDateTime TimeOfLastReset;
    TNullableDateTime UntilTime;
    TNullableUInt32 VerticalResolution;
    TNullableBoolean WorkOffline;

    // Calls f(jsonKey, wmiProperty, field) for every field in declaration order; wmiProperty is
    // empty for the one field that is never read from a query ("Status").
    template <typename F>
    void ForEachField(F&& f) { ForEachFieldOf(*this, f); }
    // Hands out const references, which is enough for ToJSON; a visitor that assigns to the fields
    // needs the overload above and a record that is not const.
    template <typename F>
    void ForEachField(F&& f) const { ForEachFieldOf(*this, f); }

private:
    // Self is deduced as the const or the non-const record, so both overloads share this one list.
    // The visitor is passed by reference, so one object receives all the calls and can gather
    // state across them. It has to accept nullable scalars as well as vectors of nullable text and
    // 16-bit numbers, which a generic lambda or a set of overloads does. An exception from it ends
    // the walk, leaving later fields unvisited.
    template <typename Self, typename F>
    static void ForEachFieldOf(Self& self, F& f)
    {
        // The first name must be unique within the list: ToJSON assigns through json[key], so a
        // repeated key would replace the earlier member instead of adding one.
        f("Attributes", "Attributes", self.Attributes);
        f("Availability", "Availability", self.Availability);
        f("AvailableJobSheets", "AvailableJobSheets", self.AvailableJobSheets);
        f("AveragePagesPerMinute", "AveragePagesPerMinute", self.AveragePagesPerMinute);
        f("Capabilities", "Capabilities", self.Capabilities);
        f("CapabilityDescriptions", "CapabilityDescriptions", self.CapabilityDescriptions);
        f("Caption", "Caption", self.Caption);
        f("CharSetsSupported", "CharSetsSupported", self.CharSetsSupported);
        f("Comment", "Comment", self.Comment);
        f("ConfigManagerErrorCode", "ConfigManagerErrorCode", self.ConfigManagerErrorCode);
        f("ConfigManagerUserConfig", "ConfigManagerUserConfig", self.ConfigManagerUserConfig);
        f("CreationClassName", "CreationClassName", self.CreationClassName);
        f("CurrentCapabilities", "CurrentCapabilities", self.CurrentCapabilities);
        f("CurrentCharSet", "CurrentCharSet", self.CurrentCharSet);
        f("CurrentLanguage", "CurrentLanguage", self.CurrentLanguage);
        f("CurrentMimeType", "CurrentMimeType", self.CurrentMimeType);
        f("CurrentNaturalLanguage", "CurrentNaturalLanguage", self.CurrentNaturalLanguage);
        f("CurrentPaperType", "CurrentPaperType", self.CurrentPaperType);
        // The JSON key and the property name differ here, so a visitor must not use one in place
        // of the other. The key goes to the receiver, the property name to the query.
        f("IsDefault", "Default", self.IsDefault);
        f("DefaultCapabilities", "DefaultCapabilities", self.DefaultCapabilities);
        f("DefaultCopies", "DefaultCopies", self.DefaultCopies);
        f("DefaultLanguage", "DefaultLanguage", self.DefaultLanguage);
        f("DefaultMimeType", "DefaultMimeType", self.DefaultMimeType);
        f("DefaultNumberUp", "DefaultNumberUp", self.DefaultNumberUp);
        f("DefaultPaperType", "DefaultPaperType", self.DefaultPaperType);
        f("DefaultPriority", "DefaultPriority", self.DefaultPriority);
        f("Description", "Description", self.Description);
        f("DetectedErrorState", "DetectedErrorState", self.DetectedErrorState);
        f("DeviceID", "DeviceID", self.DeviceID);
        f("Direct", "Direct", self.Direct);
        f("DoCompleteFirst", "DoCompleteFirst", self.DoCompleteFirst);
        f("DriverName", "DriverName", self.DriverName);
        f("EnableBIDI", "EnableBIDI", self.EnableBIDI);
        f("EnableDevQueryPrint", "EnableDevQueryPrint", self.EnableDevQueryPrint);
        f("ErrorCleared", "ErrorCleared", self.ErrorCleared);
        f("ErrorDescription", "ErrorDescription", self.ErrorDescription);
        f("ErrorInformation", "ErrorInformation", self.ErrorInformation);
        f("ExtendedDetectedErrorState", "ExtendedDetectedErrorState", self.ExtendedDetectedErrorState);
        f("ExtendedPrinterStatus", "ExtendedPrinterStatus", self.ExtendedPrinterStatus);
        f("Hidden", "Hidden", self.Hidden);
        f("HorizontalResolution", "HorizontalResolution", self.HorizontalResolution);
        f("InstallDate", "InstallDate", self.InstallDate);
        f("JobCountSinceLastReset", "JobCountSinceLastReset", self.JobCountSinceLastReset);
        f("KeepPrintedJobs", "KeepPrintedJobs", self.KeepPrintedJobs);
        f("LanguagesSupported", "LanguagesSupported", self.LanguagesSupported);
        f("LastErrorCode", "LastErrorCode", self.LastErrorCode);
        f("Local", "Local", self.Local);
        f("Location", "Location", self.Location);
        f("MarkingTechnology", "MarkingTechnology", self.MarkingTechnology);
        f("MaxCopies", "MaxCopies", self.MaxCopies);
        f("MaxNumberUp", "MaxNumberUp", self.MaxNumberUp);
        f("MaxSizeSupported", "MaxSizeSupported", self.MaxSizeSupported);
        f("MimeTypesSupported", "MimeTypesSupported", self.MimeTypesSupported);
        f("Name", "Name", self.Name);
        f("NaturalLanguagesSupported", "NaturalLanguagesSupported", self.NaturalLanguagesSupported);
        f("Network", "Network", self.Network);
        f("PaperSizesSupported", "PaperSizesSupported", self.PaperSizesSupported);
        f("PaperTypesAvailable", "PaperTypesAvailable", self.PaperTypesAvailable);
        f("Parameters", "Parameters", self.Parameters);
        f("PNPDeviceID", "PNPDeviceID", self.PNPDeviceID);
        f("PortName", "PortName", self.PortName);
        f("PowerManagementCapabilities", "PowerManagementCapabilities", self.PowerManagementCapabilities);
        f("PowerManagementSupported", "PowerManagementSupported", self.PowerManagementSupported);
        f("PrinterPaperNames", "PrinterPaperNames", self.PrinterPaperNames);
        f("PrinterState", "PrinterState", self.PrinterState);
        f("PrinterStatus", "PrinterStatus", self.PrinterStatus);
        f("PrintJobDataType", "PrintJobDataType", self.PrintJobDataType);
        f("PrintProcessor", "PrintProcessor", self.PrintProcessor);
        f("Priority", "Priority", self.Priority);
        f("Queued", "Queued", self.Queued);
        f("RawOnly", "RawOnly", self.RawOnly);
        f("SeparatorFile", "SeparatorFile", self.SeparatorFile);
        f("ServerName", "ServerName", self.ServerName);
        f("Shared", "Shared", self.Shared);
        f("ShareName", "ShareName", self.ShareName);
        f("SpoolEnabled", "SpoolEnabled", self.SpoolEnabled);
        f("StartTime", "StartTime", self.StartTime);
        // A visitor that fills the record from a query has to pass over this entry, as no property
        // stands behind it.
        f("Status", "", self.Status);
        f("StatusInfo", "StatusInfo", self.StatusInfo);
        f("SystemCreationClassName", "SystemCreationClassName", self.SystemCreationClassName);
        f("SystemName", "SystemName", self.SystemName);
        f("TimeOfLastReset", "TimeOfLastReset", self.TimeOfLastReset);
        f("UntilTime", "UntilTime", self.UntilTime);
        f("VerticalResolution", "VerticalResolution", self.VerticalResolution);
        f("WorkOffline", "WorkOffline", self.WorkOffline);
    }
};

// The JSON forms, members in wire order; serialise them with the messaging layout writer.
nlohmann::ordered_json ToJSON(const TPrintJobStatus& status);
// Emits all fields even when nothing is known about them: scalars as null and arrays as []. A
// receiver can rely on the members being present, not on their having a value.
nlohmann::ordered_json ToJSON(const TExtendedInfoPrinter& info);

// The JSON form of one nullable field: null when empty.
template <NullableValue T>
nlohmann::ordered_json ToJSON(const TNullable<T>& value)
{
    // Tested first so that Value() is reached only for a filled field; the nullptr becomes JSON
    // null.
    if (!value.HasValue())
        return nullptr;
    // With if constexpr the branch not taken is discarded for each T, so only TDateTime needs a
    // ToText. Text, booleans and numbers keep their own JSON type.
    if constexpr (std::is_same_v<T, TDateTime>)
        return value.Value().ToText();
    else
        return value.Value();
}

// An array field: the elements that have a value, in order; [] when there are none.
template <NullableValue T>
nlohmann::ordered_json ToJSON(const std::vector<TNullable<T>>& values)
{
    // Starting from an explicit array makes an empty result [], because a default-constructed JSON
    // value would be null.
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    // Empty elements are dropped, not sent as null: 3, empty, 5 becomes [3,5]. Positions in the
    // JSON can therefore differ from those in the vector.
    for (const auto& value : values)
        if (value.HasValue())
            array.push_back(ToJSON(value));
    return array;
}

// Names of the set printer status flags, in table (alphabetical) order.
std::vector<std::string> StatusNames(std::uint32_t printerStatus);
// Names of the set job status flags, in flag order.
std::vector<std::string> JobStatusNames(std::uint32_t jobStatus);
// The names joined with "," (no spaces); "" when there are none.
std::string JoinNames(const std::vector<std::string>& names);

// Conversions of one query property value. Throws EWmiQuery when a date-time text does not
// have the 14-digit form.
void FromWmiValue(const TWmiValue& value, TNullableText& field);
// Besides text, a boolean or integer value is accepted. Anything else that is not null throws
// EWmiQuery, with the field already emptied.
void FromWmiValue(const TWmiValue& value, TNullableBoolean& field);
// Digits after the first 14 characters play no part, so two values that differ only in fraction or
// offset give the same field.
void FromWmiValue(const TWmiValue& value, TNullableDateTime& field);
// Takes an integer, a boolean (as 1 or 0) or decimal text; negative numbers throw EWmiQuery.
void FromWmiValue(const TWmiValue& value, TNullableUInt32& field);
// Follows the same rules with a smaller range: 70000 throws and is not cut down to 4464.
void FromWmiValue(const TWmiValue& value, TNullableUInt16& field);
// Replaces the whole vector instead of adding to it. Only the element types instantiated in
// ArboTypes.cpp can be used; another one compiles against this declaration but fails when linking.
template <NullableValue T>
void FromWmiValue(const TWmiValue& value, std::vector<TNullable<T>>& field);

} // namespace vlpt
