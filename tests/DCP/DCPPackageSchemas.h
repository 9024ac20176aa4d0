/*
 * Holds one XML schema for each kind of package document and runs xmllint with them over a package
 * folder. schemaFaults writes the schemas to a temporary folder, picks one for each document by
 * its file name and joins the output of the failing runs. The schemas are stricter than a general
 * reader would need: they fix the number of assets, reels and markers that the writer produces, so
 * a change to the writer's layout has to be matched here. The composition and metadata schemas
 * refer to each other and must be stored together.
 */
#pragma once

#include <filesystem>
#include <string>

#include "support/MediaFixtures.h"
#include "support/TempDir.h"

// Schemas of the package documents as the writer lays them out: element order,
// types and cardinalities of the composition playlist, packing list, asset map
// and volume index.
namespace tarvello::dcptest {

// Two root elements share this namespace, so the one schema validates both ASSETMAP.xml and
// VOLINDEX.xml. The map must list exactly four assets: the packing list and the three files that
// list covers. PackingList is optional because it marks the packing list's own entry; the schema
// does not check how many entries carry it. Each asset has one chunk, so a file split over several
// volumes would fail. The id pattern takes lower-case hex digits only, and an upper-case UUID is
// rejected. Element order counts throughout, since xs:sequence fixes it.
inline const std::string assetMapSchema = R"(<?xml version="1.0" encoding="UTF-8"?>
<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:am="http://www.smpte-ra.org/schemas/429-9/2007/AM"
  targetNamespace="http://www.smpte-ra.org/schemas/429-9/2007/AM" elementFormDefault="qualified">
  <xs:simpleType name="UUID"><xs:restriction base="xs:anyURI">
    <xs:pattern value="urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"/></xs:restriction></xs:simpleType>
  <xs:element name="AssetMap"><xs:complexType><xs:sequence>
    <xs:element name="Id" type="am:UUID"/>
    <xs:element name="Creator" type="xs:string"/>
    <xs:element name="VolumeCount" type="xs:positiveInteger"/>
    <xs:element name="IssueDate" type="xs:dateTime"/>
    <xs:element name="Issuer" type="xs:string"/>
    <xs:element name="AssetList"><xs:complexType><xs:sequence>
      <xs:element name="Asset" minOccurs="4" maxOccurs="4"><xs:complexType><xs:sequence>
        <xs:element name="Id" type="am:UUID"/>
        <xs:element name="PackingList" type="xs:boolean" minOccurs="0"/>
        <xs:element name="ChunkList"><xs:complexType><xs:sequence>
          <xs:element name="Chunk"><xs:complexType><xs:sequence>
            <xs:element name="Path" type="xs:anyURI"/>
            <xs:element name="VolumeIndex" type="xs:positiveInteger"/>
            <xs:element name="Offset" type="xs:nonNegativeInteger"/>
            <xs:element name="Length" type="xs:nonNegativeInteger"/>
          </xs:sequence></xs:complexType></xs:element>
        </xs:sequence></xs:complexType></xs:element>
      </xs:sequence></xs:complexType></xs:element>
    </xs:sequence></xs:complexType></xs:element>
  </xs:sequence></xs:complexType></xs:element>
  <xs:element name="VolumeIndex"><xs:complexType><xs:sequence>
    <xs:element name="Index" type="xs:positiveInteger"/>
  </xs:sequence></xs:complexType></xs:element>
</xs:schema>)";

// Exactly three assets are expected: the picture track, the sound track and the composition
// playlist. Size may be 0, which lets the package test use an empty sound file. Hash is checked
// for base64 form only, so a wrong digest still validates;
// DocumentsAreWellFormedAndCrossReferenced compares digests with the files. The UUID type is
// declared again here because this schema has a namespace of its own and imports none of the
// others.
inline const std::string packingListSchema = R"(<?xml version="1.0" encoding="UTF-8"?>
<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:pkl="http://www.smpte-ra.org/schemas/429-8/2007/PKL"
  targetNamespace="http://www.smpte-ra.org/schemas/429-8/2007/PKL" elementFormDefault="qualified">
  <xs:simpleType name="UUID"><xs:restriction base="xs:anyURI">
    <xs:pattern value="urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"/></xs:restriction></xs:simpleType>
  <xs:element name="PackingList"><xs:complexType><xs:sequence>
    <xs:element name="Id" type="pkl:UUID"/>
    <xs:element name="AnnotationText" type="xs:string"/>
    <xs:element name="IssueDate" type="xs:dateTime"/>
    <xs:element name="Issuer" type="xs:string"/>
    <xs:element name="Creator" type="xs:string"/>
    <xs:element name="AssetList"><xs:complexType><xs:sequence>
      <xs:element name="Asset" minOccurs="3" maxOccurs="3"><xs:complexType><xs:sequence>
        <xs:element name="Id" type="pkl:UUID"/>
        <xs:element name="Hash" type="xs:base64Binary"/>
        <xs:element name="Size" type="xs:nonNegativeInteger"/>
        <xs:element name="Type"><xs:simpleType><xs:restriction base="xs:string">
          <xs:enumeration value="application/mxf"/><xs:enumeration value="text/xml"/></xs:restriction></xs:simpleType></xs:element>
      </xs:sequence></xs:complexType></xs:element>
    </xs:sequence></xs:complexType></xs:element>
  </xs:sequence></xs:complexType></xs:element>
</xs:schema>)";

// Covers the metadata block inside the composition playlist. Its import names no schemaLocation:
// xmllint starts from cpl.xsd, which loads this schema and itself supplies the cpl elements
// referred to here. ExtensionMetadataList is optional, as the writer leaves it out for some plans,
// for example 25 fps at 4K. When present it holds one entry with one property, and that entry must
// have a scope. ReleaseTerritory may go without a scope: a plain country such as DE has none,
// while the international value 001 has one. Both areas need a width and height of at least 1.
inline const std::string metadataSchema = R"(<?xml version="1.0" encoding="UTF-8"?>
<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:cpl="http://www.smpte-ra.org/schemas/429-7/2006/CPL"
  xmlns:meta="http://www.smpte-ra.org/schemas/429-16/2014/CPL-Metadata"
  targetNamespace="http://www.smpte-ra.org/schemas/429-16/2014/CPL-Metadata" elementFormDefault="qualified">
  <xs:import namespace="http://www.smpte-ra.org/schemas/429-7/2006/CPL"/>
  <xs:complexType name="Area"><xs:sequence>
    <xs:element name="Width" type="xs:positiveInteger"/><xs:element name="Height" type="xs:positiveInteger"/>
  </xs:sequence></xs:complexType>
  <xs:element name="CompositionMetadataAsset"><xs:complexType><xs:sequence>
    <xs:element ref="cpl:Id"/><xs:element ref="cpl:EditRate"/><xs:element ref="cpl:IntrinsicDuration"/>
    <xs:element name="FullContentTitleText" type="xs:string"/>
    <xs:element name="ReleaseTerritory"><xs:complexType><xs:simpleContent><xs:extension base="xs:string">
      <xs:attribute name="scope" type="xs:anyURI"/></xs:extension></xs:simpleContent></xs:complexType></xs:element>
    <xs:element name="VersionNumber" type="xs:positiveInteger"/>
    <xs:element name="MainSoundConfiguration" type="xs:string"/>
    <xs:element name="MainSoundSampleRate" type="xs:string"/>
    <xs:element name="MainPictureStoredArea" type="meta:Area"/>
    <xs:element name="MainPictureActiveArea" type="meta:Area"/>
    <xs:element name="ExtensionMetadataList" minOccurs="0"><xs:complexType><xs:sequence>
      <xs:element name="ExtensionMetadata"><xs:complexType><xs:sequence>
        <xs:element name="Name" type="xs:string"/>
        <xs:element name="PropertyList"><xs:complexType><xs:sequence>
          <xs:element name="Property"><xs:complexType><xs:sequence>
            <xs:element name="Name" type="xs:string"/><xs:element name="Value" type="xs:string"/>
          </xs:sequence></xs:complexType></xs:element>
        </xs:sequence></xs:complexType></xs:element>
      </xs:sequence><xs:attribute name="scope" type="xs:anyURI" use="required"/></xs:complexType></xs:element>
    </xs:sequence></xs:complexType></xs:element>
  </xs:sequence></xs:complexType></xs:element>
</xs:schema>)";

// Id, EditRate and IntrinsicDuration are global elements so that the metadata schema can refer to
// them. A rate is two numbers parted by one space: "24 1" passes and "24/1" fails. Picture and
// sound share the TrackFile type, which is why FrameRate and ScreenAspectRatio are optional; the
// schema therefore cannot tell that a picture lacks them, and the package test looks for the
// aspect ratio itself. Durations must be positive, so a composition of no frames is invalid. There
// is one reel with exactly two markers, and RatingList has to be empty.
inline const std::string compositionSchema = R"(<?xml version="1.0" encoding="UTF-8"?>
<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:cpl="http://www.smpte-ra.org/schemas/429-7/2006/CPL"
  xmlns:meta="http://www.smpte-ra.org/schemas/429-16/2014/CPL-Metadata"
  targetNamespace="http://www.smpte-ra.org/schemas/429-7/2006/CPL" elementFormDefault="qualified">
  <xs:import namespace="http://www.smpte-ra.org/schemas/429-16/2014/CPL-Metadata" schemaLocation="meta.xsd"/>
  <xs:simpleType name="UUID"><xs:restriction base="xs:anyURI">
    <xs:pattern value="urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"/></xs:restriction></xs:simpleType>
  <xs:simpleType name="Rational"><xs:restriction base="xs:string"><xs:pattern value="[0-9]+ [0-9]+"/></xs:restriction></xs:simpleType>
  <xs:element name="Id" type="cpl:UUID"/>
  <xs:element name="EditRate" type="cpl:Rational"/>
  <xs:element name="IntrinsicDuration" type="xs:positiveInteger"/>
  <xs:complexType name="TrackFile"><xs:sequence>
    <xs:element ref="cpl:Id"/><xs:element ref="cpl:EditRate"/><xs:element ref="cpl:IntrinsicDuration"/>
    <xs:element name="EntryPoint" type="xs:nonNegativeInteger"/><xs:element name="Duration" type="xs:positiveInteger"/>
    <xs:element name="Hash" type="xs:base64Binary"/>
    <xs:element name="FrameRate" type="cpl:Rational" minOccurs="0"/>
    <xs:element name="ScreenAspectRatio" type="cpl:Rational" minOccurs="0"/>
  </xs:sequence></xs:complexType>
  <xs:element name="CompositionPlaylist"><xs:complexType><xs:sequence>
    <xs:element ref="cpl:Id"/>
    <xs:element name="AnnotationText" type="xs:string"/>
    <xs:element name="IssueDate" type="xs:dateTime"/>
    <xs:element name="Issuer" type="xs:string"/>
    <xs:element name="Creator" type="xs:string"/>
    <xs:element name="ContentTitleText" type="xs:string"/>
    <xs:element name="ContentKind"><xs:simpleType><xs:restriction base="xs:string">
      <xs:enumeration value="advertisement"/><xs:enumeration value="trailer"/><xs:enumeration value="short"/>
    </xs:restriction></xs:simpleType></xs:element>
    <xs:element name="ContentVersion"><xs:complexType><xs:sequence>
      <xs:element ref="cpl:Id"/><xs:element name="LabelText" type="xs:string"/></xs:sequence></xs:complexType></xs:element>
    <xs:element name="RatingList"><xs:complexType/></xs:element>
    <xs:element name="ReelList"><xs:complexType><xs:sequence>
      <xs:element name="Reel"><xs:complexType><xs:sequence>
        <xs:element ref="cpl:Id"/>
        <xs:element name="AssetList"><xs:complexType><xs:sequence>
          <xs:element name="MainMarkers"><xs:complexType><xs:sequence>
            <xs:element ref="cpl:Id"/><xs:element ref="cpl:EditRate"/><xs:element ref="cpl:IntrinsicDuration"/>
            <xs:element name="MarkerList"><xs:complexType><xs:sequence>
              <xs:element name="Marker" minOccurs="2" maxOccurs="2"><xs:complexType><xs:sequence>
                <xs:element name="Label" type="xs:string"/><xs:element name="Offset" type="xs:nonNegativeInteger"/>
              </xs:sequence></xs:complexType></xs:element>
            </xs:sequence></xs:complexType></xs:element>
          </xs:sequence></xs:complexType></xs:element>
          <xs:element name="MainPicture" type="cpl:TrackFile"/>
          <xs:element name="MainSound" type="cpl:TrackFile"/>
          <xs:element ref="meta:CompositionMetadataAsset"/>
        </xs:sequence></xs:complexType></xs:element>
      </xs:sequence></xs:complexType></xs:element>
    </xs:sequence></xs:complexType></xs:element>
  </xs:sequence></xs:complexType></xs:element>
</xs:schema>)";

// xmllint's verdict on every document of a package folder against the schemas
// above: empty when all are valid, else its output.
inline std::string schemaFaults(const std::filesystem::path& package) {
    // The schemas get a folder of their own, so the package under test stays as the writer left
    // it.
    testing::TempDir schemas;
    testing::writeText(schemas / "am.xsd", assetMapSchema);
    testing::writeText(schemas / "pkl.xsd", packingListSchema);
    // This name is fixed by the schemaLocation in the composition schema, which is resolved
    // relative to cpl.xsd; renaming or moving the file breaks the import.
    testing::writeText(schemas / "meta.xsd", metadataSchema);
    testing::writeText(schemas / "cpl.xsd", compositionSchema);
    std::string faults;
    for (const auto& entry : std::filesystem::directory_iterator(package)) {
        const std::string name = entry.path().filename().string();
        // Track files in the folder are passed over; only the documents have a schema.
        if (entry.path().extension() != ".xml") continue;
        // Names without a known prefix fall through to the asset map schema, which suits
        // ASSETMAP.xml and VOLINDEX.xml. A stray XML file would be held against it too and
        // reported for its undeclared root element.
        const std::string schema = name.starts_with("cpl_") ? "cpl.xsd" : name.starts_with("pkl_") ? "pkl.xsd" : "am.xsd";
        // With --noout the document is not echoed, which keeps the output down to messages, and
        // --nonet forbids fetching anything over the network.
        const auto run = testing::runTool(
            {"/usr/bin/xmllint", "--noout", "--nonet", "--schema", (schemas / schema).string(), entry.path().string()});
        // Output is gathered over the whole folder instead of stopping at the first fault, so one
        // test run shows the trouble in several documents. Valid files also make xmllint print a
        // line, which is dropped here by looking at the exit code.
        if (run.exitCode != 0) faults += run.output;
    }
    // A folder without documents gives an empty string as well; the package test counts its
    // documents before it relies on this result.
    return faults;
}

}  // namespace tarvello::dcptest
